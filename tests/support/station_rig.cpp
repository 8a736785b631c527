/*
 * Runs a station until a condition holds, and installs its hooks as a call does.
 */
#include "support/station_rig.h"

#include "support/system_setup.h"

namespace vorlan::testing {

bool StationRig::run_until(const std::function<bool()>& done, uint64_t max_cycles) {
  // Tells a condition that was met from a cycle limit merely reached.
  bool held = false;
  const auto result = pc().run_until_clk(
      pc().clk() + max_cycles, [&] { return held = done(); }, true);
  return result == pc::RunResult::reached && held;
}

void StationRig::install_hooks() {
  System& s = sys();
  take_machine_id(s);
  s.hooks.install_hooks();
}

}  // namespace vorlan::testing
