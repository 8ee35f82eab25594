#include "screen/capture/window_picker.h"

#include <utility>

#include "base/main_queue.h"

namespace tal::screen {

namespace cap = platform::capture;

WindowPicker::WindowPicker(cap::WindowPicker& picker, base::SerialQueue& main, bool supported)
    : picker_(picker), main_(main), supported_(supported) {}

WindowPicker::Outcome WindowPicker::pick(const std::vector<std::string>& excludedBundleIDs) {
  if (!supported_) return Outcome::unsupported();
  return PickSession::make(picker_, main_)->run(excludedBundleIDs);
}

std::ostream& operator<<(std::ostream& os, const WindowPicker::Outcome& o) {
  using Kind = WindowPicker::Outcome::Kind;
  switch (o.kind) {
    case Kind::picked:
      os << "picked window " << o.window->windowID << " pid " << o.window->pid << " app \"" << o.window->app
         << "\" bundle " << o.window->bundleID.value_or("(none)") << " title \"" << o.window->title << "\"";
      break;
    case Kind::failed:
      os << "failed: " << o.text;
      break;
    case Kind::cancelled:
      os << "cancelled";
      break;
    case Kind::unsupported:
      os << "unsupported";
      break;
  }
  return os;
}

std::shared_ptr<PickSession> PickSession::make(cap::WindowPicker& picker, base::SerialQueue& main) {
  return std::shared_ptr<PickSession>(new PickSession(picker, main));
}

void PickSession::onMainAndWait(std::function<void()> step) {
  if (main_.isCurrent()) {
    step();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  base::onMain(main_, [step = std::move(step), done] {
    step();
    done->set_value();
  });
  ran.wait();
}

PickSession::Outcome PickSession::run(const std::vector<std::string>& excludedBundleIDs) {
  std::future<Outcome> outcome;
  {
    std::lock_guard g(lock_);
    if (early_) return *early_;
    continuation_.emplace();
    outcome = continuation_->get_future();
  }
  auto self = shared_from_this();
  cap::PickerConfiguration configuration;
  configuration.singleWindowOnly = true;
  configuration.excludedBundleIDs = excludedBundleIDs;
  configuration.allowsChangingSelectedContent = false;
  const auto show = [self, configuration] {
    self->picker_.setDefaultConfiguration(configuration);
    self->picker_.addObserver(self);
    self->picker_.setActive(true);
    self->picker_.present();
  };
  if (main_.isCurrent()) {
    show();
  } else {
    base::onMain(main_, show);
  }
  const Outcome result = outcome.get();
  onMainAndWait([self] {
    self->picker_.removeObserver(self.get());
    self->picker_.setActive(false);
  });
  return result;
}

void PickSession::finish(const Outcome& outcome) {
  std::optional<std::promise<Outcome>> waiter;
  {
    std::lock_guard g(lock_);
    if (finished_) return;
    finished_ = true;
    waiter = std::exchange(continuation_, std::nullopt);
    if (!waiter) early_ = outcome;
  }
  if (waiter) waiter->set_value(outcome);
}

void PickSession::pickerDidCancel() {
  finish(Outcome::cancelled());
}

void PickSession::pickerStartDidFail(const cap::CaptureError& error) {
  finish(Outcome::failed(error.description));
}

void PickSession::pickerDidPick(const cap::ContentFilter& filter) {
  if (filter.includedWindows.empty()) {
    finish(Outcome::failed("the picker returned no window"));
    return;
  }
  const cap::Window& w = filter.includedWindows.front();
  WindowPicker::Picked picked;
  picked.windowID = w.windowID;
  if (w.owningApplication) {
    picked.pid = w.owningApplication->processID;
    picked.app = w.owningApplication->applicationName;
    picked.bundleID = w.owningApplication->bundleIdentifier;
  }
  picked.title = w.title.value_or("");
  finish(Outcome::picked(std::move(picked)));
}

}  // namespace tal::screen
