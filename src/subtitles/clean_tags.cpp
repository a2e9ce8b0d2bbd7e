// cleanTags: parse the cue text as a whole HTML document, rename what a
// WebVTT cue cannot hold to <b>, and write the tree back as HTML. gumbo has
// no serializer, so the writer below produces the usual serialisation:
// <name attr="value">children</name>, <!--comment-->, escaped text.
#include "subtitles/clean_tags.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "subtitles/plain_text.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HLS_ADDRESS_SANITIZER 1
#endif
#endif

namespace hls::subtitles {
namespace {

constexpr std::string_view kDocumentPrefix = "<html><head></head><body>";
constexpr std::string_view kDocumentSuffix = "</body></html>";

// How an element is written: under which name, and whether its attributes
// survive.
struct ElementForm {
  std::string_view name;
  bool attributes;
};

bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool EqualsLower(std::string_view raw, std::string_view lower) {
  if (raw.size() != lower.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// gumbo knows only the HTML tag names; for the others (<c>, <v>, <lang>) the
// name is read from the start tag as it stood in the source.
std::string_view RawTagName(const GumboStringPiece& tag) {
  if (tag.data == nullptr || tag.length < 2 || tag.data[0] != '<') return {};
  std::string_view s(tag.data + 1, tag.length - 1);
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  size_t end = 0;
  while (end < s.size() && !IsHtmlSpace(s[end]) && s[end] != '/' && s[end] != '>') ++end;
  return s.substr(0, end);
}

ElementForm FormOf(const GumboElement& e) {
  switch (e.tag) {
    case GUMBO_TAG_B: return {"b", false};
    case GUMBO_TAG_I: return {"i", false};
    case GUMBO_TAG_U: return {"u", false};
    case GUMBO_TAG_RT: return {"rt", false};
    case GUMBO_TAG_RUBY: return {"ruby", false};
    case GUMBO_TAG_HTML: return {"html", true};
    case GUMBO_TAG_HEAD: return {"head", true};
    case GUMBO_TAG_BODY: return {"body", true};
    case GUMBO_TAG_UNKNOWN: {
      std::string_view raw = RawTagName(e.original_tag);
      if (EqualsLower(raw, "c")) return {"c", false};
      if (EqualsLower(raw, "v")) return {"v", true};
      if (EqualsLower(raw, "lang")) return {"lang", true};
      break;
    }
    default:
      break;
  }
  // Everything else a player would not understand is shown as bold text.
  return {"b", false};
}

void AppendAttributes(const GumboVector& attrs, std::string& out) {
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    out += ' ';
    switch (a->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
      case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        // A bare xmlns attribute keeps its name; xmlns:xlink gets its prefix.
        if (std::strcmp(a->name, "xmlns") != 0) out += "xmlns:";
        break;
      default: break;
    }
    out += a->name;
    out += "=\"";
    AppendEscaped(a->value, out);
    out += '"';
  }
}

// Writes one subtree, each node before its children. An explicit stack
// instead of recursion: 64 KiB of "<b>" nests twenty thousand levels deep.
void RenderNode(const GumboNode* root, std::string& out) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::string_view name;
  };
  std::vector<Frame> stack;
  auto enter = [&](const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        ElementForm form = FormOf(n->v.element);
        out += '<';
        out += form.name;
        if (form.attributes) AppendAttributes(n->v.element.attributes, out);
        out += '>';
        stack.push_back({&n->v.element.children, 0, form.name});
        break;
      }
      case GUMBO_NODE_COMMENT:
        out += "<!--";
        out += n->v.text.text;
        out += "-->";
        break;
      case GUMBO_NODE_DOCUMENT:
        break;  // never below the root
      default:  // text, white space, CDATA
        AppendEscaped(n->v.text.text, out);
        break;
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children->length) {
      enter(static_cast<const GumboNode*>(f.children->data[f.next++]));
    } else {
      out += "</";
      out += f.name;
      out += '>';
      stack.pop_back();
    }
  }
}

void AppendQuoted(const char* s, std::string& out) {
  char q = std::strchr(s, '"') ? '\'' : '"';
  out += q;
  out += s;
  out += q;
}

void RenderDoctype(const GumboDocument& d, std::string& out) {
  out += "<!DOCTYPE ";
  out += d.name;
  const char* pub = d.public_identifier ? d.public_identifier : "";
  const char* sys = d.system_identifier ? d.system_identifier : "";
  if (*pub) {
    out += " PUBLIC ";
    AppendQuoted(pub, out);
    if (*sys) {
      out += ' ';
      AppendQuoted(sys, out);
    }
  } else if (*sys) {
    out += " SYSTEM ";
    AppendQuoted(sys, out);
  }
  out += '>';
}

// gumbo keeps the doctype as fields of the document, not as a node; only
// white space and comments can stand before it in the source, so those
// comments that do are written ahead of it.
void RenderDocument(const GumboNode* doc, std::string_view src, std::string& out) {
  const GumboDocument& d = doc->v.document;
  bool doctypePending = d.has_doctype;
  size_t pos = 0;  // end of the source consumed by comments before the doctype
  for (unsigned i = 0; i < d.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(d.children.data[i]);
    if (doctypePending) {
      bool before = false;
      if (child->type == GUMBO_NODE_COMMENT) {
        size_t off = child->v.text.start_pos.offset;
        if (off >= pos && off <= src.size()) {
          before = true;
          for (size_t k = pos; k < off; ++k)
            if (!IsHtmlSpace(src[k])) before = false;
          if (before) pos = off + child->v.text.original_text.length;
        }
      }
      if (!before) {
        RenderDoctype(d, out);
        doctypePending = false;
      }
    }
    RenderNode(child, out);
  }
  if (doctypePending) RenderDoctype(d, out);
}

// gumbo allocates every node, attribute and string separately; parsing a
// cue with malloc costs more than everything else of the conversion. All of
// a parse's memory is taken from this arena instead and given back at once
// when the tree has been written.
class ParseArena {
 public:
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    for (Chunk& c : chunks_) std::free(c.data);
  }

  static void* Allocate(void* self, size_t size) { return static_cast<ParseArena*>(self)->Take(size); }
  static void Free(void*, void*) {}

  // Keeps the first chunk for the next parse, returns the others.
  void Reset() {
    for (size_t i = 1; i < chunks_.size(); ++i) std::free(chunks_[i].data);
    if (!chunks_.empty()) chunks_.resize(1);
    used_ = 0;
  }

 private:
  struct Chunk {
    char* data;
    size_t size;
  };
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kAlign = alignof(std::max_align_t);

  void* Take(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (chunks_.empty() || chunks_.back().size - used_ < size) {
      size_t n = std::max(kChunk, size);
      char* p = static_cast<char*>(std::malloc(n));
      if (p == nullptr) return nullptr;
      chunks_.push_back({p, n});
      used_ = 0;
    }
    void* p = chunks_.back().data + used_;
    used_ += size;
    return p;
  }

  std::vector<Chunk> chunks_;
  size_t used_ = 0;  // in the last chunk
};

}  // namespace

Error cleanTagsParsed(std::string_view text, std::string& out) {
  thread_local ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
#if !defined(__SANITIZE_ADDRESS__) && !defined(HLS_ADDRESS_SANITIZER)
  // Under AddressSanitizer the tree stays in malloc'd blocks, so that reads
  // past a node or string are caught.
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Free;
  options.userdata = &arena;
#endif
  options.max_errors = 0;  // the parse errors are not wanted; don't collect them
  GumboOutput* parsed = gumbo_parse_with_options(&options, text.data(), text.size());
  if (parsed == nullptr || parsed->document == nullptr) {
    arena.Reset();
    return Error::Wrap("cleanTags-0", Error("html parser returned no document"));
  }

  thread_local std::string rendered;
  rendered.clear();
  RenderDocument(parsed->document, text, rendered);
  // With the arena, destroying the tree is a walk for nothing.
  if (options.userdata == &arena)
    arena.Reset();
  else
    gumbo_destroy_output(&options, parsed);

  std::string_view r = rendered;
  if (r.starts_with(kDocumentPrefix)) r.remove_prefix(kDocumentPrefix.size());
  if (r.ends_with(kDocumentSuffix)) r.remove_suffix(kDocumentSuffix.size());
  out.append(r);
  return {};
}

Error cleanTags(std::string_view text, std::string& out) {
  if (AppendPlainCueText(text, out)) return {};
  return cleanTagsParsed(text, out);
}

}  // namespace hls::subtitles
