#include "platform/privacy/pulse_consent_service.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace platform::privacy {

PulseConsentService::PulseConsentService(std::optional<std::string> server, int64_t timeoutNanos)
    : server_(std::move(server)), timeoutNanos_(timeoutNanos) {}

std::optional<int32_t> PulseConsentService::preflight(std::string_view) {
  pa_mainloop* ml = pa_mainloop_new();
  if (ml == nullptr) return std::nullopt;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "talvane consent check");
  bool ready = false;
  if (ctx != nullptr &&
      pa_context_connect(ctx, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos_);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto state = pa_context_get_state(ctx);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      // Short polls so the deadline holds even when the server never answers.
      if (pa_mainloop_prepare(ml, 50'000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) break;
    }
    pa_context_disconnect(ctx);
  }
  if (ctx != nullptr) pa_context_unref(ctx);
  pa_mainloop_free(ml);
  if (!ready) return std::nullopt;
  return 0;
}

bool PulseConsentService::request(std::string_view, std::function<void(bool)>) {
  return false;
}

}  // namespace platform::privacy
