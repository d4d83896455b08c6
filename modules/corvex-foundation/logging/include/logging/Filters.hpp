#pragma once

#include <string>

#include "logging/Level.hpp"

namespace logging {

// Whether a message of `level` from the source file at `filepath` passes the file, package and
// global thresholds, in that order. Starts logging when it has not started yet; answers false
// once logging was shut down. A null filepath counts as "".
bool is_enabled_for(Level level, const char* filepath);

// The setters and clearers work in every state of logging and never start it.
void set_global_level(Level level);
// Keys are matched against the file name part of a path only (after the last '/' or '\\').
void set_file_level(const std::string& filename, Level level);
void clear_file_level(const std::string& filename);
// Package texts are matched as plain substrings of the whole path; the first one set wins.
void set_package_level(const std::string& package, Level level);
void clear_package_level(const std::string& package);
// Empties the file and package tables and sets the global threshold back to info.
void clear_filters();

}  // namespace logging
