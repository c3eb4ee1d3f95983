# Generates the Unicode tables that the text helpers need, from Debian's
# UnicodeData.txt (package unicode-data), so that no Unicode library is needed
# on any target:
#   - every character of general category Nd, as runs of consecutive code points
#     with consecutive digit values;
#   - the simple lower-case mapping of every character that has one.
# Run in script mode: cmake -DUNICODE_DATA=<UnicodeData.txt> -DOUTPUT=<file> -P UnicodeDigits.cmake
cmake_policy(VERSION 3.20)
if(NOT EXISTS "${UNICODE_DATA}")
  message(FATAL_ERROR "Unicode data not found at '${UNICODE_DATA}' (install the Debian package unicode-data)")
endif()

set(field "[^;]*;")
file(STRINGS "${UNICODE_DATA}" digit_lines REGEX "^[0-9A-F]+;[^;]*;Nd;")
file(STRINGS "${UNICODE_DATA}" lower_lines
  REGEX "^[0-9A-F]+;${field}${field}${field}${field}${field}${field}${field}${field}${field}${field}${field}${field}[0-9A-F]+;")

set(runs "")
set(run_start -1)
set(run_end -1)
set(run_value 0)
set(run_count 0)
foreach(line IN LISTS digit_lines)
  if(NOT line MATCHES "^([0-9A-F]+);[^;]*;Nd;[^;]*;[^;]*;[^;]*;([0-9]);")
    message(FATAL_ERROR "Unexpected Nd line: ${line}")
  endif()
  math(EXPR cp "0x${CMAKE_MATCH_1}")
  set(value ${CMAKE_MATCH_2})
  math(EXPR next_cp "${run_end} + 1")
  math(EXPR next_value "${run_value} + ${cp} - ${run_start}")
  if(run_start GREATER_EQUAL 0 AND cp EQUAL next_cp AND value EQUAL next_value)
    set(run_end ${cp})
  else()
    if(run_start GREATER_EQUAL 0)
      string(APPEND runs "    {${run_start}, ${run_end}, ${run_value}},\n")
      math(EXPR run_count "${run_count} + 1")
    endif()
    set(run_start ${cp})
    set(run_end ${cp})
    set(run_value ${value})
  endif()
endforeach()
if(run_start GREATER_EQUAL 0)
  string(APPEND runs "    {${run_start}, ${run_end}, ${run_value}},\n")
  math(EXPR run_count "${run_count} + 1")
endif()

set(lowers "")
set(lower_count 0)
foreach(line IN LISTS lower_lines)
  if(NOT line MATCHES "^([0-9A-F]+);${field}${field}${field}${field}${field}${field}${field}${field}${field}${field}${field}${field}([0-9A-F]+);")
    message(FATAL_ERROR "Unexpected line: ${line}")
  endif()
  string(APPEND lowers "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR lower_count "${lower_count} + 1")
endforeach()

set(content "// Generated from ${UNICODE_DATA} by cmake/UnicodeDigits.cmake; do not edit.
struct DigitRun { char32_t first; char32_t last; int first_value; };
inline constexpr DigitRun kDigitRuns[${run_count}] = {
${runs}};
struct LowerMapping { char32_t from; char32_t to; };
inline constexpr LowerMapping kLowerMappings[${lower_count}] = {
${lowers}};
")
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
