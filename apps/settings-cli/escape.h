#ifndef ZEB_SETTINGS_CLI_ESCAPE_H
#define ZEB_SETTINGS_CLI_ESCAPE_H

#include <optional>
#include <string>

namespace zeb::settings_cli {

// The escape form: any bytes as printable text, losslessly, one line.
//   "\\"  a backslash        "\n" "\t" "\r"  newline, tab, carriage return
//   "\xHH"  any other byte that is a control character, DEL, or not part of
//           valid UTF-8 (two lowercase hex digits)
// Everything else (printable ASCII, valid UTF-8) stands for itself. Bytes in
// `also` are written as "\xHH" too: a dump escapes '=' in keys, ']' in
// domain names, and a leading '[' or '#', so that its lines split
// unambiguously. Different bytes never escape to the same text.
std::string Escape(const std::string& bytes, const char* also = "");
// The bytes of an escaped text; nullopt when it holds a backslash that is
// not one of the forms above (`error` says which).
std::optional<std::string> Unescape(const std::string& text, std::string* error);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_ESCAPE_H
