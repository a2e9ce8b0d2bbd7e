// EXT-X-DEFINE: variables and the substitution of their references.
#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!nameChar(c)) return false;
  return true;
}

// A value from outside the playlist must not end a quoted string or a line
// once substituted.
bool validValue(std::string_view s) {
  for (char c : s)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

void VariableTable::define(std::string_view line) {
  decodeParamsLine(line.substr(kDefine.size()), attrs_);
  std::string_view name, value;
  bool hasName = false;
  std::string_view import, query;
  for (const auto& [k, v] : attrs_) {
    if (k == "NAME") {
      name = v;
      hasName = true;
    } else if (k == "VALUE") {
      value = v;
    } else if (k == "IMPORT") {
      import = v;
    } else if (k == "QUERYPARAM") {
      query = v;
    }
  }
  if (hasName) {
    if (validName(name)) vars_.Set(name, value);
    return;
  }
  if (validName(import) && source_ && source_->imported) {
    if (const std::string* v = source_->imported->Get(import); v && validValue(*v)) vars_.Set(import, *v);
    return;
  }
  if (validName(query) && source_ && source_->queryParam) {
    std::string v;
    if (source_->queryParam(query, v) && validValue(v)) vars_.Set(query, v);
  }
}

// Appends text to the scratch space with every "{$name}" of a known
// variable replaced by its value, while the budget lasts.
void VariableTable::substitute(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t ref = text.find("{$", i);
    if (ref == std::string_view::npos) break;
    size_t end = ref + 2;
    while (end < text.size() && nameChar(text[end])) ++end;
    const std::string* value = nullptr;
    if (end < text.size() && text[end] == '}' && end > ref + 2) value = vars_.Get(text.substr(ref + 2, end - ref - 2));
    if (!value || value->size() > budget_) {
      scratch_.append(text.substr(i, ref + 2 - i));
      i = ref + 2;
      continue;
    }
    budget_ -= value->size();
    scratch_.append(text.substr(i, ref - i));
    scratch_ += *value;
    i = end + 1;
  }
  scratch_.append(text.substr(i));
}

std::string_view VariableTable::substituted(std::string_view line) {
  std::string_view out = line;
  if (!vars_.empty() && line.find("{$") != std::string_view::npos) {
    scratch_.clear();
    if (line[0] != '#') {
      substitute(line);  // a URI line
    } else {
      // A tag line: only quoted strings and hexadecimal values
      // ("IV=0x{$iv}") take values.
      size_t from = 0;  // start of the piece not yet written
      bool quoted = false, hex = false;
      for (size_t i = 0; i <= line.size(); ++i) {
        bool endsPiece = i == line.size();
        if (!endsPiece) {
          char c = line[i];
          if (c == '"' && !hex) {
            endsPiece = true;
          } else if (!quoted && c == ',' && hex) {
            endsPiece = true;
          } else if (!quoted && !hex && c == '=' && i + 2 < line.size() && line[i + 1] == '0' &&
                     (line[i + 2] == 'x' || line[i + 2] == 'X')) {
            scratch_.append(line.substr(from, i + 1 - from));
            from = i + 1;
            hex = true;
            continue;
          }
        }
        if (!endsPiece) continue;
        std::string_view piece = line.substr(from, i - from);
        if (quoted || hex) substitute(piece);
        else scratch_.append(piece);
        if (i == line.size()) break;
        scratch_.push_back(line[i]);
        from = i + 1;
        if (line[i] == '"') quoted = !quoted;
        else hex = false;
      }
    }
    out = scratch_;
  }
  if (out.starts_with(kDefine)) define(out);
  return out;
}

}  // namespace hls::m3u8
