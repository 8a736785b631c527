// The sound card's line and the SIP line are modules of their own
// (vorlan-sound.so, vorlan-sip.so) that the program loads only for a run on
// them, so that a run on the echo line, on files or --help loads none of
// their libraries. They are looked for beside the program (its build
// folder) and then in the folder they are installed to, relative to it.
#pragma once

#include "sip/sip_module.h"
#include "sound/sound_module.h"

namespace vorlan::app {

// Each loads its module the first time; a module that is missing or will
// not load is an Error (EXIT_REFUSED) that names it and why.
const SoundModule& sound_module();
const SipModule& sip_module();

}  // namespace vorlan::app
