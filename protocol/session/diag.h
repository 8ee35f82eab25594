#pragma once

// Structured diagnostics of the session layer: named events ("pontiq.<area>.<word>") with a level and named
// fields. Nothing depends on them; a `Diag` without a sink drops every event before its fields are built.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talpontiq::session::diag {

enum class Level { Trace, Debug, Info, Warn, Error };

inline std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "?";
}

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Event {
  std::string name;
  Level level = Level::Info;
  std::vector<Field> fields;

  // The value of the named field, or nullptr when the event has none.
  const std::string* field(std::string_view field_name) const {
    for (const auto& f : fields)
      if (f.name == field_name) return &f.value;
    return nullptr;
  }
};

// Receives events. Called on the thread of the session that emits; a sink shared between threads locks itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void emit(const Event& event) = 0;
};

// The handle each session and its peer hold. Copies share the sink.
class Diag {
 public:
  Diag() = default;
  explicit Diag(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  bool enabled() const { return sink_ != nullptr; }

  void emit(std::string_view name, Level level, std::initializer_list<Field> fields = {}) const {
    if (!sink_) return;
    sink_->emit(Event{std::string(name), level, std::vector<Field>(fields)});
  }

  // For fields that cost something to format: `make` runs only when a sink listens.
  template <typename MakeFields>
  void emit_with(std::string_view name, Level level, MakeFields&& make) const {
    if (!sink_) return;
    sink_->emit(Event{std::string(name), level, std::vector<Field>(make())});
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Keeps every event, for tests where a diagnostic is the only visible effect.
class RecordingSink : public Sink {
 public:
  void emit(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace talpontiq::session::diag
