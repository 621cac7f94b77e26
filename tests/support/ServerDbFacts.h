#pragma once

// The facts that tools/serverdb.sh writes into its state file serverdb.env: one NAME='value' line
// each, quoted so that a shell can source the file (the braced password holds ";"). Tests and
// benchmarks read them here.

#include <fstream>
#include <map>
#include <string>

// A value as a shell reads it: text in single quotes is taken as it stands, a backslash outside
// them takes the next character as it stands ('\'' writes a quote inside a quoted value).
inline std::string ShellWordValue(const std::string& word) {
  std::string value;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\'') {
      const std::size_t close = word.find('\'', i + 1);
      const std::size_t end = close == std::string::npos ? word.size() : close;
      value.append(word, i + 1, end - i - 1);
      i = end;
    } else if (c == '\\' && i + 1 < word.size()) {
      value.push_back(word[++i]);
    } else {
      value.push_back(c);
    }
  }
  return value;
}

// The NAME=value lines of `path`; false when it cannot be opened.
inline bool ReadServerDbFacts(const std::string& path, std::map<std::string, std::string>& facts) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) facts[line.substr(0, equals)] = ShellWordValue(line.substr(equals + 1));
  }
  return true;
}
