// The formatting engine behind Sprint/Sprintf. It works on type-erased
// arguments, so the templates in the header stay small.
#include "log/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace hls::log {

namespace {

using fmt_detail::Arg;

// The shortest form that reads back: exponent form when the decimal
// exponent is below -4 or at least 6.
void AppendFloat(std::string& out, double v, bool f32) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto conv = [&](std::chars_format f) {
    // A float is converted back before printing: 0.1f gives 0.1, while its double value would need
    // many more digits to read back.
    auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), f)
                 : std::to_chars(buf, buf + sizeof buf, v, f);
    return std::string_view(buf, r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0);
  };
  // The scientific form is made first because its exponent decides which form is used.
  std::string_view sci = conv(std::chars_format::scientific);
  size_t epos = sci.find('e');
  int exp = 0;
  if (epos != std::string_view::npos) {
    std::string_view e = sci.substr(epos + 1);
    // std::from_chars does not accept a leading plus, and the scientific form writes one, as in
    // "1e+06".
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  // Both forms share buf, so the fixed one overwrites what sci points to; sci is used only when no
  // second conversion ran. 0.0001 has exponent -4 and stays fixed, 1234567 has exponent 6 and
  // becomes "1.234567e+06".
  out += exp >= -4 && exp < 6 ? conv(std::chars_format::fixed) : sci;
}

template <class T>
void AppendDecimal(std::string& out, T v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

void AppendTypeName(std::string& out, const Arg& a) {
  if (a.typeName) out += a.typeName();
  else out += "?";
}

// A value's own text (operator<<, String(), what()). Should that code
// throw, the output says so instead of the logging call failing.
void AppendText(std::string& out, const Arg& a) {
  // The text may have been appended in part before the throw; cutting back to this mark removes
  // the fragment before the error note goes in.
  size_t mark = out.size();
  try {
    a.text(out, a.obj);
  } catch (const std::exception& e) {
    out.resize(mark);
    out += "{text failed: ";
    out += e.what();
    out += '}';
  } catch (...) {
    out.resize(mark);
    out += "{text failed}";
  }
}

void AppendDefault(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Arg::kStr: out += a.s; break;
    case Arg::kChar: out += static_cast<char>(a.i); break;
    case Arg::kBool: out += a.i ? "true" : "false"; break;
    case Arg::kInt: AppendDecimal(out, a.i); break;
    case Arg::kUint: AppendDecimal(out, a.u); break;
    case Arg::kFloat: AppendFloat(out, a.f, a.isFloat32); break;
    case Arg::kPtr: {
      char b[24];
      out += "0x";
      out.append(b, std::to_chars(b, b + sizeof b, a.u, 16).ptr);
      break;
    }
    case Arg::kNil: out += "(null)"; break;
    case Arg::kText: AppendText(out, a); break;
  }
}

void AppendVerb(std::string& out, char32_t verb) { text::AppendRune(out, verb); }

// Keeps the value visible when the verb does not fit it: %d with true gives "{%d of bool: true}".
// A null has no value to show, so its type is left out too.
void BadVerb(std::string& out, const Arg& a, char32_t verb) {
  out += "{%";
  AppendVerb(out, verb);
  out += " of ";
  if (a.kind == Arg::kNil) {
    out += "(null)";
  } else {
    AppendTypeName(out, a);
    out += ": ";
    AppendDefault(out, a);
  }
  out += '}';
}

void FormatOne(std::string& out, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      AppendDefault(out, a);
      return;
    case 'T':
      AppendTypeName(out, a);
      return;
    case 's':
      if (a.kind == Arg::kStr || a.kind == Arg::kText || a.kind == Arg::kChar) {
        AppendDefault(out, a);
        return;
      }
      break;
    case 'd':
      // A char under %d prints its code, so 'A' gives 65, while %v and %s print the character.
      if (a.kind == Arg::kInt || a.kind == Arg::kChar) {
        AppendDecimal(out, a.i);
        return;
      }
      if (a.kind == Arg::kUint) {
        AppendDecimal(out, a.u);
        return;
      }
      break;
    case 'q':
      if (a.kind == Arg::kStr) {
        text::AppendQuoted(out, a.s);
        return;
      }
      if (a.kind == Arg::kText) {
        // Rendered into a string of its own first, since quoting needs the finished text; a note
        // about a throwing value is quoted along with it.
        std::string t;
        AppendText(t, a);
        text::AppendQuoted(out, t);
        return;
      }
      break;
    default:
      break;
  }
  BadVerb(out, a, verb);
}

}  // namespace

namespace fmt_detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  // The demangler returns memory from malloc, hence std::free as the deleter. On failure the
  // mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  std::string name = status == 0 && d ? std::string(d.get()) : std::string(mangled);
  // Shorten the standard library's spellings of the common types.
  auto replaceAll = [&name](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (size_t p = 0; (p = name.find(from, p)) != std::string::npos; p += to.size())
      name.replace(p, from.size(), to);
  };
  // This must come first: the string pattern below matches only once the inline namespace is gone
  // from the name.
  replaceAll("std::__cxx11::", "std::");
  replaceAll("std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string");
  replaceAll("std::basic_string_view<char, std::char_traits<char> >", "std::string_view");
  return name;
}

void AppendArgs(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    // The values "a", 1, 2 give "a1 2": only the pair of numbers has no text in it. A null char
    // pointer counts as a text here.
    if (k > 0 && !args[k].isText && !args[k - 1].isText) out += ' ';
    AppendDefault(out, args[k]);
  }
}

void AppendArgsSpaced(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ' ';
    AppendDefault(out, args[k]);
  }
}

void AppendFormat(std::string& out, std::string_view f, const Arg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "{% without verb}";
      break;
    }
    // The verb is decoded as a whole character, so a multi-byte one is echoed intact in the error
    // marks.
    text::Rune verb = text::DecodeRune(f.substr(i));
    i += verb.width;
    // A doubled percent sign uses up no argument.
    if (verb.r == '%') {
      out += '%';
      continue;
    }
    // Formatting goes on after a missing argument, so the rest of the message is still shown.
    if (argi >= n) {
      out += "{%";
      AppendVerb(out, verb.r);
      out += ": no argument}";
      continue;
    }
    FormatOne(out, args[argi++], verb.r);
  }
  // Arguments left over are listed with their types: "%d" with 1 and 2 gives "1{unused: int 2}".
  if (argi < n) {
    out += "{unused: ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == Arg::kNil) {
        out += "(null)";
        continue;
      }
      AppendTypeName(out, args[k]);
      out += ' ';
      AppendDefault(out, args[k]);
    }
    out += '}';
  }
}

}  // namespace fmt_detail

}  // namespace hls::log
