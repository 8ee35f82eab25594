#pragma once
// The desktop's display options the saver honours, from GSettings: reduced motion is the GNOME
// interface setting enable-animations turned off. Where that schema is not installed, motion is
// never reduced and nothing is ever posted. Observers of kDidChange are called on the GLib main
// context that was the thread default when the options were made.

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/notifications/notification_center.h"

typedef struct _GSettings GSettings;

namespace platform::accessibility {

class GSettingsDisplayOptions final : public notifications::NotificationCenter {
 public:
  static constexpr std::string_view kDidChange = "NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification";
  static constexpr const char* kSchema = "org.gnome.desktop.interface";
  static constexpr const char* kKey = "enable-animations";

  GSettingsDisplayOptions();
  ~GSettingsDisplayOptions() override;
  GSettingsDisplayOptions(const GSettingsDisplayOptions&) = delete;
  GSettingsDisplayOptions& operator=(const GSettingsDisplayOptions&) = delete;

  bool hasSetting() const { return settings_ != nullptr; }
  bool shouldReduceMotion() const;

  notifications::ObserverToken addObserver(std::string_view name, std::function<void()> handler) override;
  void removeObserver(notifications::ObserverToken token) override;

 private:
  static void changed(GSettings*, const char*, void* self);

  GSettings* settings_ = nullptr;
  unsigned long handlerId_ = 0;
  std::mutex mu_;
  std::map<notifications::ObserverToken, std::function<void()>> observers_;
  notifications::ObserverToken next_ = 1;
};

}  // namespace platform::accessibility
