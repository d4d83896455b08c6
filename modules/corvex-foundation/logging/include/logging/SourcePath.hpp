#pragma once

#include <cstddef>

namespace logging::detail {

// __FILE__ without its extension, built at compile time into a fixed-size array.
template <std::size_t N>
struct SourcePathText {
  char text[N]{};

  constexpr explicit SourcePathText(const char (&file)[N]) {
    std::size_t end = N - 1;
    std::size_t name_start = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (file[i] == '/' || file[i] == '\\') {
        name_start = i + 1;
        end = N - 1;
      } else if (file[i] == '.' && i > name_start) {
        // A leading dot starts a hidden name, not an extension.
        end = i;
      }
    }
    for (std::size_t i = 0; i < end; ++i) {
      text[i] = file[i];
    }
  }
};

// One static array per source path, usable in constant expressions.
template <SourcePathText Path>
inline constexpr auto source_path_storage = Path;

}  // namespace logging::detail

// The compiling file's path without its extension, as a const char* with static storage.
#define CORVEX_SOURCE_PATH                                                               \
  (::logging::detail::source_path_storage<                                               \
       ::logging::detail::SourcePathText<sizeof(__FILE__)>(__FILE__)>.text)
