/*
 * Turns a platform probe's outcome into text and into an error. componentName maps a component's
 * raw byte to a name. statusText uses that name for a one-line form, and ProbeResult::summary for
 * a header plus one line per entry. requireHealthy runs probe, logs either the summary or the
 * component count, and throws when the probe failed.
 */
#include "corvex/hal/platform/Platform.hpp"

#include <utility>

#include "logging/Logging.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal::platform {

const char* componentName(Component c) {
  // Switching on the raw byte sends any value without a case, such as 3 or 255, to "unknown".
  switch (static_cast<std::uint8_t>(c)) {
    case 0:
      return "stm32_bridge";
    case 1:
      return "imu";
    case 2:
      return "motors";
    default:
      return "unknown";
  }
}

std::string statusText(const ComponentStatus& status) {
  std::string text = "<ComponentStatus ";
  text += componentName(status.component);
  text += status.ok ? " ok=True" : " ok=False";
  // An empty detail drops the whole detail part; a non-empty one is inserted without escaping its
  // quotes.
  if (!status.detail.empty()) {
    text += " detail='";
    text += status.detail;
    text += '\'';
  }
  text += '>';
  return text;
}

std::string ProbeResult::summary() const {
  std::string text = "Platform probe: ";
  // The header shows the stored verdict, not one derived from the entries.
  text += ok ? "OK" : "FAILED";
  text += '\n';
  for (const ComponentStatus& status : components) {
    text += "  - ";
    text += componentName(status.component);
    text += ": ";
    text += status.ok ? "ok" : "FAIL";
    if (!status.detail.empty()) {
      text += " (";
      text += status.detail;
      text += ')';
    }
    text += '\n';
  }
  return text;
}

std::vector<ComponentStatus> ProbeResult::failedComponents() const {
  std::vector<ComponentStatus> failed;
  for (const ComponentStatus& status : components) {
    if (!status.ok) failed.push_back(status);
  }
  return failed;
}

void Platform::requireHealthy(const ProbeOptions& options) {
  ProbeResult result = probe(options);
  if (!result.ok) {
    logging::log_formatted(logging::Level::error, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                           "[Platform] probe failed:\n{}", result.summary());
    // Thrown whatever the filters let through: the caller's reaction must not depend on logging.
    throw ProbeFailedError(std::move(result));
  }
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "[Platform] probe ok ({} components)", result.components.size());
}

}  // namespace corvex::hal::platform
