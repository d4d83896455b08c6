#pragma once

#include <cstddef>
#include <ctime>
#include <memory>

#include <spdlog/pattern_formatter.h>

namespace logging {

// The source path of the message this thread is writing; "" between messages. Not owned.
extern thread_local constinit const char* current_source_file;

inline constexpr std::size_t source_column_width = 30;

// Flag '*': the shortened source path filled with spaces to 30 bytes; a longer one stays whole.
class SourceFileFormatter final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& tm_time,
              spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override;
};

}  // namespace logging
