#include "platform/accessibility/gsettings_display_options.h"

#include <gio/gio.h>

#include <vector>

namespace platform::accessibility {

GSettingsDisplayOptions::GSettingsDisplayOptions() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return;
  const bool hasKey = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!hasKey) return;
  settings_ = g_settings_new(kSchema);
  handlerId_ = g_signal_connect(settings_, "changed::enable-animations", G_CALLBACK(&GSettingsDisplayOptions::changed),
                                this);
}

GSettingsDisplayOptions::~GSettingsDisplayOptions() {
  if (!settings_) return;
  g_signal_handler_disconnect(settings_, handlerId_);
  g_object_unref(settings_);
}

bool GSettingsDisplayOptions::shouldReduceMotion() const {
  return settings_ && !g_settings_get_boolean(settings_, kKey);
}

void GSettingsDisplayOptions::changed(GSettings*, const char*, void* data) {
  auto* self = static_cast<GSettingsDisplayOptions*>(data);
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(self->mu_);
    for (const auto& [token, h] : self->observers_) calls.push_back(h);
  }
  for (const auto& h : calls) h();
}

notifications::ObserverToken GSettingsDisplayOptions::addObserver(std::string_view name,
                                                                  std::function<void()> handler) {
  std::lock_guard lock(mu_);
  const auto token = next_++;
  // Only the display-options notification is ever posted here.
  if (name == kDidChange) observers_.emplace(token, std::move(handler));
  return token;
}

void GSettingsDisplayOptions::removeObserver(notifications::ObserverToken token) {
  std::lock_guard lock(mu_);
  observers_.erase(token);
}

}  // namespace platform::accessibility
