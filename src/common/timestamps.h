// Local-time stamps used in folder names, file names and log lines.
// All functions read the wall clock in the local time zone; any thread may call them.
#pragma once

#include <ctime>
#include <string>

namespace marlowen {

// strftime over local time `when` (default: now).
std::string format_local_time(const char* pattern, std::time_t when = std::time(nullptr));

// "2025-03-09": the date folder of a round.
std::string today_str();
// "20250309_140509": picture file names.
std::string now_stamp();
// "[2025-03-09 14:05:09] ": the stamp in front of each log-file entry.
std::string log_line_stamp();
// "20250309_140509": the date and time part of a log file's name.
std::string log_file_stamp();
// "2025-03-09T14:05:09+08:00": local time `when` (default: now) in ISO 8601 with the
// zone's offset, which is also RFC 3339's form.
std::string iso8601_local_time(std::time_t when = std::time(nullptr));

}  // namespace marlowen
