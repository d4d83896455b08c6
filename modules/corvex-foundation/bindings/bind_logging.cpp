/*
 * Registers the logging API on a Python module: a Level enum, setup and teardown calls, filter
 * setters, four level functions and one filtered logging entry point. The text-taking filter
 * setters go through strictText instead of being bound directly. The level functions write
 * straight to the "core" logger and bypass every file and package filter. _log_filtered instead
 * hands a level, a path and a message to log_formatted, which applies the per-file and per-package
 * levels. On every logging path, a None message or path from Python becomes an empty string before
 * it reaches the logging calls.
 */
#include <pybind11/pybind11.h>

#include <spdlog/logger.h>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "logging/Logging.hpp"

namespace py = pybind11;

namespace corvex::foundation::bindings {

namespace {

using corvex::bindings::NullableText;
using corvex::bindings::strictText;

const char* const set_global_level_doc = R"doc(
        Set the global runtime log level. Messages below this level are filtered.

        Args:
            level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)
    )doc";

const char* const set_file_level_doc = R"doc(
        Set the log level for a specific source file (by basename).

        Args:
            filename: The source file basename (e.g., "fused_odometry")
            level: The minimum log level for this file
    )doc";

const char* const clear_file_level_doc = R"doc(
        Remove the log level filter for a specific source file.

        Args:
            filename: The source file basename to clear
    )doc";

const char* const clear_filters_doc = R"doc(
        Clear all file-specific filters and reset global level to INFO.
    )doc";

const char* const debug_doc = R"doc(
        Log a message with severity level debug
    )doc";

const char* const info_doc = R"doc(
        Log a message with severity level info
    )doc";

const char* const warn_doc = R"doc(
        Log a message with severity level warn
    )doc";

const char* const error_doc = R"doc(
        Log a message with severity level error
    )doc";

const char* const set_package_level_doc = R"doc(
        Set the log level for all source files whose path contains the given substring.

        Package filters are checked after file-specific filters (set_file_level).
        A path fragment such as "corvex-motion" (a native module) or "corvex/step/motion"
        (a Python package) selects a whole group of files at once.

        Args:
            package: A substring to match against the full source file path
            level: The minimum log level for matching files
    )doc";

const char* const clear_package_level_doc = R"doc(
        Remove the log level filter for a package substring.

        Args:
            package: The package substring to clear
    )doc";

const char* const log_filtered_doc = R"doc(
        Log a message with file-based filtering (internal use).

        Checks is_enabled_for(level, filepath) before logging, supporting both
        per-file filtering (set_file_level) and package filtering (set_package_level).

        Args:
            level: The log level
            filepath: The full source file path (used for filtering and display)
            message: The log message
    )doc";

// None arrives as a null text; the logging calls never see one.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Writes straight to "core": no filter, no source path, no placeholder processing.
template <spdlog::level::level_enum level>
void write_to_core(NullableText message) {
  // The level is a template argument, so each level function is its own plain function that
  // pybind11 can bind by address; core's own level check in spdlog still applies.
  logging::core()->log(level, spdlog::string_view_t(text_or_empty(message)));
}

}  // namespace

void bindLogging(py::module_& m) {
  // Scoped: the members stay attributes of Level, so debug..error remain the module's functions.
  py::enum_<logging::Level>(m, "Level")
      .value("trace", logging::Level::trace)
      .value("debug", logging::Level::debug)
      .value("info", logging::Level::info)
      .value("warn", logging::Level::warn)
      .value("error", logging::Level::error)
      .value("critical", logging::Level::critical)
      .value("off", logging::Level::off);

  m.def("initialize_logging", &logging::init, "Initialize and enable the logging system");
  m.def("shutdown_logging", &logging::shutdown,
        "Flush and tear down the logger so that no further log calls touch spdlog");
  m.def("initialize_timer", &logging::initialize_timer,
        "Initialize the timer for elapsed time logging");
  m.def("set_global_level", &logging::set_global_level, py::arg("level"), set_global_level_doc);
  // Bound as strictText instantiated with the setter, so pybind11 converts the Python arguments by
  // that wrapper's signature and not by the setter's own parameter types.
  m.def("set_file_level", strictText<&logging::set_file_level>, py::arg("filename"),
        py::arg("level"), set_file_level_doc);
  m.def("clear_file_level", strictText<&logging::clear_file_level>, py::arg("filename"),
        clear_file_level_doc);
  m.def("clear_filters", &logging::clear_filters, clear_filters_doc);
  // Unlike _log_filtered, these never consult is_enabled_for, so no set_file_level or
  // set_package_level call can silence them.
  m.def("debug", &write_to_core<spdlog::level::debug>, py::arg("message"), debug_doc);
  m.def("info", &write_to_core<spdlog::level::info>, py::arg("message"), info_doc);
  m.def("warn", &write_to_core<spdlog::level::warn>, py::arg("message"), warn_doc);
  // Python's error is spdlog's level err; the enum above keeps the name error for Level::error.
  m.def("error", &write_to_core<spdlog::level::err>, py::arg("message"), error_doc);
  m.def("set_package_level", strictText<&logging::set_package_level>, py::arg("package"),
        py::arg("level"), set_package_level_doc);
  m.def("clear_package_level", strictText<&logging::clear_package_level>, py::arg("package"),
        clear_package_level_doc);
  m.def(
      "_log_filtered",
      [](logging::Level level, NullableText filepath, NullableText message) {
        // The same path goes in both places, so the file whose filter decides the line is also the
        // one displayed with it.
        const char* path = text_or_empty(filepath);
        // The message is passed as a string_view over the possibly empty text, so it is never
        // null.
        logging::log_formatted(level, path, path, std::string_view(text_or_empty(message)));
      },
      py::arg("level"), py::arg("filepath"), py::arg("message"), log_filtered_doc);
}

}  // namespace corvex::foundation::bindings
