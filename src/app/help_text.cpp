// Writes the help as `vorlan --help` prints it to FILE, as the definition of
// a C++ string (HELP_TEXT), so that the program prints it for a plain
// `vorlan --help` without declaring its options (main.cpp).
#include <cstdio>
#include <fstream>

#include "app/options.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorlan_help_text FILE\n");
    return 2;
  }
  const char* const help[] = {"vorlan", "--help"};
  const vorlan::app::ParseResult parsed = vorlan::app::parse_options(2, help);
  std::ofstream out(argv[1], std::ios::binary);
  out << "// Made by vorlan_help_text from the options as declared.\n"
         "inline constexpr char HELP_TEXT[] =\n    \"";
  for (const char c : parsed.message) {
    if (c == '\n') {
      out << "\\n\"\n    \"";
    } else if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (c >= ' ' && c <= '~') {
      out << c;
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      out << octal;
    }
  }
  out << "\";\n";
  out.close();
  return out ? 0 : 1;
}
