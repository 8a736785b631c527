/*
 * Asks a running sound server for its name, its default devices and its sinks and sources; without
 * the PulseAudio client the search throws instead. Each try has its own main loop and context, and
 * the callbacks fill one Query while that loop is dispatched on the calling thread, so no lock is
 * needed. The answer counts only once all three requests have finished.
 */
#include "sound/sound_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#ifdef VORLAN_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace vorlan::app {

#ifdef VORLAN_HAVE_PULSE

namespace {

constexpr std::chrono::milliseconds ANSWER_WITHIN{5000};

struct Query {
  SoundServer server;
  int pending = 0;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<Query*>(data);
  if (info != nullptr) {
    q->server.name = std::string(info->server_name != nullptr ? info->server_name : "?") + " " +
                     (info->server_version != nullptr ? info->server_version : "");
    if (info->default_sink_name != nullptr) q->server.default_playback = info->default_sink_name;
    if (info->default_source_name != nullptr) {
      q->server.default_capture = info->default_source_name;
    }
  }
  // Counted down even when info is null, so a failed request does not hold the wait to its
  // deadline.
  --q->pending;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  // The list comes one sink per call; a nonzero eol, positive at the end or negative on an error,
  // brings no entry and closes the request.
  if (eol != 0) {
    --q->pending;
    return;
  }
  if (info != nullptr) {
    q->server.playback.push_back({info->name, info->description ? info->description : "", ""});
  }
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol != 0) {
    --q->pending;
    return;
  }
  if (info != nullptr) {
    q->server.capture.push_back({info->name, info->description ? info->description : "",
                                 info->monitor_of_sink_name ? info->monitor_of_sink_name : ""});
  }
}

}  // namespace

bool can_find_sound_server() {
  return true;
}

namespace {

// One try: the server's answer, none, or (`busy`) a server that is there but
// did not let this client in (it takes a limited number at once).
std::optional<SoundServer> ask_sound_server(bool& busy);

}  // namespace

std::optional<SoundServer> find_sound_server() {
  for (int attempt = 0;; ++attempt) {
    bool busy = false;
    std::optional<SoundServer> found = ask_sound_server(busy);
    if (found || !busy || attempt == 4) return found;
    // Five tries at most, with pauses of 200, 400, 600 and 800 ms between them, 2 s in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
  }
}

namespace {

std::optional<SoundServer> ask_sound_server(bool& busy) {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return std::nullopt;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vorlan");
  std::optional<SoundServer> found;
  // One deadline covers both the connecting and the three requests of this try.
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_WITHIN;
  auto run_until = [&](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Polls for at most 50 ms (the timeout is in microseconds), so the deadline is looked at
      // even while the server is silent.
      if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        return false;
      }
    }
    return true;
  };
  if (context != nullptr &&
      pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const bool ready = run_until([&] {
      const pa_context_state_t s = pa_context_get_state(context);
      // A failed or terminated context ends the wait too, hence the second look at the state
      // below.
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (ready && pa_context_get_state(context) == PA_CONTEXT_READY) {
      Query q;
      q.pending = 3;
      pa_operation* ops[] = {pa_context_get_server_info(context, on_server, &q),
                             pa_context_get_sink_info_list(context, on_sink, &q),
                             pa_context_get_source_info_list(context, on_source, &q)};
      if (run_until([&] { return q.pending <= 0; })) found = std::move(q.server);
      for (pa_operation* op : ops) {
        if (op != nullptr) pa_operation_unref(op);
      }
    }
    if (!found) {
      const int error = pa_context_errno(context);
      // These errors mean there is no server to wait for; another one is worth a new try.
      busy = error != PA_ERR_CONNECTIONREFUSED && error != PA_ERR_INVALIDSERVER &&
             error != PA_ERR_NOENTITY && error != PA_OK;
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) pa_context_unref(context);
  pa_mainloop_free(loop);
  return found;
}

}  // namespace

#else

bool can_find_sound_server() {
  return false;
}

std::optional<SoundServer> find_sound_server() {
  throw std::runtime_error("built without the PulseAudio client");
}

#endif

}  // namespace vorlan::app
