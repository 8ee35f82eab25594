#include "screensaver/app/saver_log_writer.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "screensaver/view/saver_log.h"

namespace tal::screensaver::app {
namespace {

GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if (g_log_writer_is_journald(STDERR_FILENO)) return g_log_writer_journald(level, fields, count, nullptr);
  // The libraries' own debug chatter only when asked for (G_MESSAGES_DEBUG), as GLib does.
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
  }
  if ((!domain || std::string_view(domain) != "saver") && g_log_writer_default_would_drop(level, domain))
    return G_LOG_WRITER_HANDLED;
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) != "MESSAGE") continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    const std::string line = fields[i].length < 0 ? std::string(text) : std::string(text, fields[i].length);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void installSaverLogWriter() {
  g_log_set_writer_func(&write, nullptr, nullptr);
  SaverLog::setSink([](SaverLog::Level level, std::string_view line) {
    const GLogLevelFlags flags = level == SaverLog::Level::error    ? G_LOG_LEVEL_CRITICAL
                                 : level == SaverLog::Level::notice ? G_LOG_LEVEL_MESSAGE
                                                                    : G_LOG_LEVEL_INFO;
    const std::string text(line);
    const GLogField fields[] = {
        {"MESSAGE", text.c_str(), -1},
        {"GLIB_DOMAIN", "saver", -1},
        {"SYSLOG_IDENTIFIER", "TalvaneScreenSaver", -1},
    };
    g_log_structured_array(flags, fields, G_N_ELEMENTS(fields));
  });
}

}  // namespace tal::screensaver::app
