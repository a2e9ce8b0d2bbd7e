/*
 * Binds command-line flags to variables the caller owns, reads an argument list into them and
 * prints the usage listing. Parse copies the arguments and calls ParseOne until it returns false;
 * ParseOne takes a flag off the front, looks it up with Find and passes the value text to Set,
 * which parses it by the flag's kind and writes through the stored pointer. The flag list stays
 * sorted by name, which both the binary searches and the alphabetical listing need. Flags have to
 * be declared before Parse, and their variables must still exist when it runs.
 */
#include "base/flags.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/text.h"

namespace hls::flags {
namespace {

const Error& ErrParse() {
  static const Error e("parse error");
  return e;
}

const Error& ErrRange() {
  static const Error e("value out of range");
  return e;
}


bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  char l = text::LowerASCII(c);
  return IsDigit(c) || (l >= 'a' && l <= 'f');
}

// '_' may only stand between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or a base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (text::LowerASCII(s[1]) == 'b' || text::LowerASCII(s[1]) == 'o' || text::LowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1" and "1__0" fail.
    saw = '0';
    hex = text::LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (text::LowerASCII(a[i]) != text::LowerASCII(b[i])) return false;
  return true;
}

// Checks the float syntax strictly (strtod alone would accept leading
// blanks, "nan(...)", hex mantissas without exponent and more).
bool ValidFloatSyntax(std::string_view s, bool& underscores) {
  underscores = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && text::LowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (hex ? IsHexDigit(c) : IsDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hex mantissa needs its 'p' exponent
  if (text::LowerASCII(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool expDigits = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i])) {
      expDigits = true;
    } else if (s[i] == '_') {
      underscores = true;
    } else {
      return false;
    }
  }
  return expDigits;
}

// int64 and double defaults print in their shortest decimal form.
std::string FormatInt(int64_t v) { return std::to_string(v); }

}  // namespace

const Error& ErrHelp() {
  static const Error e("flag: help requested");
  return e;
}

// Takes the sign and base prefix off first, then gathers the magnitude unsigned, so one loop
// serves both signs and all bases. "0x1F" gives 31, "-0b101" gives -5 and "010" gives 8. out is
// written only on success.
Error ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return ErrParse();
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    s0 = s;
    if (s.empty()) return ErrParse();
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && text::LowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::LowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::LowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  const uint64_t limit = UINT64_MAX;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (text::LowerASCII(c) >= 'a' && text::LowerASCII(c) <= 'z') {
      d = static_cast<unsigned>(text::LowerASCII(c) - 'a' + 10);
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and a huge
    // number would pass as a small one.
    if (n > (limit - d) / base) return ErrRange();
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return ErrParse();
  // The negative side reaches one further: "-9223372036854775808" fits, the same digits without
  // the sign do not.
  if (n > (neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1)) return ErrRange();
  // Negating while still unsigned avoids signed overflow for the lowest int64 value, whose
  // magnitude has no positive int64.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return {};
}

Error ParseFloat64(std::string_view s, double& out) {
  // Named values first: [+-]inf, [+-]infinity, nan (any case).
  std::string_view body = s;
  int sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    out = sign * HUGE_VAL;
    return {};
  }
  // Equal sizes mean no sign was removed, so "nan" is accepted but "-nan" goes on to fail the
  // syntax check.
  if (body.size() == s.size() && EqualFoldAscii(body, "nan")) {
    out = std::nan("");
    return {};
  }
  bool underscores;
  if (!ValidFloatSyntax(s, underscores)) return ErrParse();
  std::string text;
  text.reserve(s.size());
  if (underscores) {
    if (!UnderscoreOK(s)) return ErrParse();
    for (char c : s)
      if (c != '_') text.push_back(c);
  } else {
    text.assign(s);
  }
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return ErrParse();
  // Underflow reads as zero; only overflow is out of range.
  if (errno == ERANGE && std::isinf(v)) {
    // Overflow such as "1e999" stores the infinity and still returns an error, so out changes even
    // though the call fails.
    out = v;
    return ErrRange();
  }
  out = v;
  return {};
}

Error ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return ErrParse();
}

// Works from the digits and the exponent: 12.5 is first "1.25e+01", so digits is "125", exp is 1
// and the point goes after two digits.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, then laid out with an
  // exponent only below 1e-4 or from 1e6 on.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (neg) out.push_back('-');
  if (digits == "0") {
    out.push_back('0');
    return out;
  }
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00025 has digits "25" and exp -4, so three zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Finds the sorted place and inserts there. p loses its type here, so kind must match the variable
// it points to: Set casts by kind alone. Inserting can move the stored flags, which invalidates
// pointers Find returned earlier.
void FlagSet::Define(Kind kind, void* p, std::string name, std::string defValue, std::string usage) {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), name,
                             [](const Flag& f, const std::string& n) { return f.name < n; });
  if (it != flags_.end() && it->name == name) {
    std::fprintf(stderr, "%s: flag -%s declared twice\n", name_.c_str(), name.c_str());
    std::abort();
  }
  flags_.insert(it, Flag{std::move(name), std::move(usage), std::move(defValue), kind, p});
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Define(Kind::Int, p, std::move(name), FormatInt(def), std::move(usage));
}

void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  Define(Kind::Float, p, std::move(name), FormatFloat(def), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Define(Kind::String, p, std::move(name), std::move(def), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(Kind::Bool, p, std::move(name), def ? "true" : "false", std::move(usage));
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  auto it = std::lower_bound(flags_.begin(), flags_.end(), name,
                             [](const Flag& f, std::string_view n) { return f.name < n; });
  return it != flags_.end() && it->name == name ? &*it : nullptr;
}

// Works on its own too: errors come back to the caller without the usage listing, which ParseOne
// adds through Fail. A value that does not parse leaves the bound variable as it was.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  const Flag* f = Find(name);
  if (!f) return Error("no such flag -" + std::string(name));
  switch (f->kind) {
    case Kind::Int: {
      int64_t v;
      if (Error e = ParseInt64(value, v)) return e;
      *static_cast<int64_t*>(f->p) = v;
      return {};
    }
    case Kind::Float: {
      // Parsed into a local first, because ParseFloat64 can store infinity and still fail.
      double v;
      if (Error e = ParseFloat64(value, v)) return e;
      *static_cast<double*>(f->p) = v;
      return {};
    }
    case Kind::String:
      static_cast<std::string*>(f->p)->assign(value);
      return {};
    case Kind::Bool: {
      bool v;
      if (Error e = ParseBool(value, v)) return e;
      *static_cast<bool*>(f->p) = v;
      return {};
    }
  }
  return {};
}

Error FlagSet::Fail(std::string message) {
  if (out_) *out_ << message << '\n' << Usage();
  return Error(std::move(message));
}

// False with err empty means the flags have ended; false with err set means a failure or a help
// request. True means one flag was stored and the next may be read.
bool FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return false;
  // A copy, since name and value are views into it and the argument is erased before they are
  // used.
  const std::string s = args_.front();
  // An empty word, a lone "-" or a plain word ends the flags and stays in args_ for Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  const Flag* f = Find(name);
  if (!f) {
    // Asked after Find, so a program that declares its own -h or -help gets that flag instead.
    if (name == "help" || name == "h") {
      if (out_) *out_ << Usage();
      err = ErrHelp();
      return false;
    }
    err = Fail("flag provided but not defined: -" + std::string(name));
    return false;
  }
  if (f->kind == Kind::Bool) {
    // A boolean needs no argument: the next word is never its value.
    if (!hasValue) value = "true";
    if (Error e = Set(name, value)) {
      err = Fail("invalid boolean value " + text::Quote(value) + " for -" + std::string(name) + ": " + e.Text());
      return false;
    }
    return true;
  }
  std::string next;
  // The next word is taken whatever it looks like, so "-n -5" gives n the value "-5". With "-n="
  // the value is present but empty: fine for a string, a parse error for a number.
  if (!hasValue && !args_.empty()) {
    next = std::move(args_.front());
    args_.erase(args_.begin());
    value = next;
    hasValue = true;
  }
  if (!hasValue) {
    err = Fail("flag needs an argument: -" + std::string(name));
    return false;
  }
  if (Error e = Set(name, value)) {
    err = Fail("invalid value " + text::Quote(value) + " for flag -" + std::string(name) + ": " + e.Text());
    return false;
  }
  return true;
}

// Stops at the first failure; flags read before it keep their new values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  Error err;
  while (ParseOne(err)) {
  }
  return err;
}

void FlagSet::PrintDefaults(std::ostream& os) const { os << Defaults(); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const Flag& f : flags_) {
    out += "  -";
    out += f.name;
    // type stays null for booleans, which take no separate argument. zero is the default text that
    // goes unmentioned in the listing, so it must match what the Var methods store, such as "0"
    // from FormatFloat(0).
    const char* type = nullptr;
    const char* zero = nullptr;
    switch (f.kind) {
      case Kind::Int: type = "int"; zero = "0"; break;
      case Kind::Float: type = "float"; zero = "0"; break;
      case Kind::String: type = "string"; zero = ""; break;
      case Kind::Bool: zero = "false"; break;
    }
    if (type) {
      out.push_back(' ');
      out += type;
    }
    out += "\n    \t";
    // Continuation lines of a long usage text keep the indentation.
    for (char c : f.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (f.defValue != zero) {
      out += " (default ";
      out += f.kind == Kind::String ? text::Quote(f.defValue) : f.defValue;
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n";
  out += Defaults();
  return out;
}

}  // namespace hls::flags
