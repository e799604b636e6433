/*
 * Turns Markdown into styled lines for a terminal of a given width. RenderMarkdown cleans the
 * source, parses it with cmark-gfm and its extensions, and lets a Renderer walk the tree: blocks
 * recurse into their children, at smaller widths inside quotes and lists, while inline content is
 * gathered into one string and wrapped afterwards. Text from the tree passes through TerminalText
 * before it is styled, and link destinations pass CheckDestination before they are shown. Trouble
 * during the walk is thrown as an exception and becomes an error result in RenderMarkdown.
 */
#include "markdown/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "i18n/utf8.hpp"
#include "markdown/html.hpp"
#include "ui/ansi.hpp"
#include "ui/text.hpp"

namespace pelk::markdown {
namespace {

using Lines = std::vector<std::string>;

// Narrowest width laid out for, and also the longest a thematic break is drawn.
constexpr int kMinWidth = 8;
constexpr int kTabStop = 4;
// Bytes searched for the ';' that ends a reference, counted from its '&'. Without a bound, a text
// with many '&' and no ';' would be scanned to its end for each of them.
constexpr std::size_t kReferenceWindow = 64;
constexpr std::string_view kBreaks = "/?&=#._";  // besides spaces
constexpr std::string_view kRuleGlyph = "\u2500";
// Nesting deeper than any real answer; the walk recurses once per level.
constexpr int kMaxNesting = 256;
// Narrow widths and deep nesting multiply the source: each level prefixes
// every line of its children. Past this much work the answer is not worth
// drawing this way and the caller's plain rendering takes over.
constexpr std::size_t kWorkBudget = std::size_t{64} << 20;

constexpr std::string_view kItalicOn = "\x1b[3m", kItalicOff = "\x1b[23m";
constexpr std::string_view kBoldOn = "\x1b[1m", kBoldOff = "\x1b[22m";
constexpr std::string_view kStrikeOn = "\x1b[9m", kStrikeOff = "\x1b[29m";
constexpr std::string_view kUnderlineOn = "\x1b[4m", kUnderlineOff = "\x1b[24m";

// A fault while walking the tree: rendering stops and the caller gets an error.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Small text helpers.

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  // A negative count must not reach the cast, which would turn it into a huge size.
  out.reserve(piece.size() * static_cast<std::size_t>(std::max(times, 0)));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

bool IsBlank(std::string_view text) { return i18n::TrimSpace(ui::StripEscapes(text)).empty(); }

// The prefix has to be given in lower case, since only the text is folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && i18n::ToLowerASCII(text.substr(0, prefix.size())) == prefix;
}

// ---------------------------------------------------------------------------
// Link destinations.

bool ValidPercentEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Two hexadecimal digits must follow: in "a%2" the '%' is at 1, and 1 + 2 reaches the size 3,
    // so it fails.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Printable, not white space, and safe for the terminal: letters, marks,
// numbers, punctuation and symbols.
bool ShowableDestination(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    if (!d.valid || !ui::SafeTerminalRune(d.cp)) return false;
    // Turns away unassigned code points, separators (the plain space among them), controls, format
    // characters, surrogates and private use. Format characters such as the zero width joiner
    // leave no mark of their own, so a destination holding one would not read as what it is.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(d.cp))) {
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_ZS:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
        return false;
      default:
        break;
    }
    i += d.len;
  }
  return true;
}

// Characters a host may hold besides letters, digits and non-ASCII text.
bool HostCharacter(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of "//authority/…": empty when it is missing or malformed.
std::string_view HostOf(std::string_view authority) {
  // The last '@' ends the user part: of "a@b@host" only "host" is left.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Colons inside brackets belong to an IPv6 address and do not start the port: "[::1]:80" gives
  // the host "[::1]" and the port "80".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return {};
      port = rest.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port counts as digits, so "host:" passes, as URL syntax allows.
  if (!AllDigits(port) || !std::all_of(host.begin(), host.end(), HostCharacter) || !ValidPercentEscapes(host)) {
    return {};
  }
  return host;
}

// Reads `url` as a URL reference and decides by its scheme.
bool SafeUrl(std::string_view url) {
  std::string_view rest = url;
  // The fragment is cut off first, so a ':' or '?' inside it plays no part in finding the scheme
  // or the path.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidPercentEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  // Stays empty unless a colon follows a run that starts with a letter and goes on with letters,
  // digits, '+', '-' or '.'. Another character ends the search: "a/b:c" stops at the slash and is
  // a relative path.
  std::string_view scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // a colon with no scheme before it
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  if (scheme.empty()) {
    // A colon in the first segment of a relative path would read as a scheme.
    if (!path.starts_with('/') && path.substr(0, path.find('/')).find(':') != std::string_view::npos) return false;
    return ValidPercentEscapes(path);
  }
  const std::string lower = i18n::ToLowerASCII(scheme);
  if (lower == "http" || lower == "https") {
    // A web address needs "//" and a host; without them it would name a place relative to some
    // page.
    if (!path.starts_with("//")) return false;
    path.remove_prefix(2);
    const std::size_t slash = path.find('/');
    return !HostOf(path.substr(0, slash)).empty() &&
           (slash == std::string_view::npos || ValidPercentEscapes(path.substr(slash)));
  }
  if (lower == "mailto") return !path.empty() && !path.starts_with('/') && ValidPercentEscapes(path);
  return false;
}

// The checks after decoding; the parser hands over destinations decoded.
Destination CheckDestination(std::string decoded) {
  Destination d{std::move(decoded), false};
  // An empty destination has nothing to show, and one that starts with "//" takes its scheme from
  // a surrounding page, which a terminal does not have. The decoded text is returned all the same,
  // marked as not safe.
  if (d.decoded.empty() || d.decoded.starts_with("//")) return d;
  d.safe = ShowableDestination(d.decoded) && SafeUrl(d.decoded);
  return d;
}

// ---------------------------------------------------------------------------
// Sanitising the source.

// The end of an "&#…" reference at `at` that must go, or 0 when there is
// none: the reference is malformed as a number or names an unsafe character.
std::size_t UnsafeNumericReferenceEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size() || text[i] != '#') return 0;
  ++i;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Once past 32 bits the value is held at 2^32. Times 16 plus a digit that stays far below 64
    // bits, so it cannot wrap back into the valid range however many digits follow.
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0x100000000u;
    }
  }
  // Without a digit, as in "&#;", this is no reference, and the '&' is left for the parser to read
  // as text.
  if (i == digits) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  // The range tests come before the cast, so SafeTerminalRune is asked only about real code
  // points.
  const bool bad = overflow || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
                   !ui::SafeTerminalRune(static_cast<char32_t>(value));
  return bad ? i : 0;
}

bool HasUnsafeRune(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    i18n::Decoded d = i18n::DecodeOne(text.substr(i));
    if (d.valid && !ui::SafeTerminalRune(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The tree walk.

struct IterDeleter {
  // The parser library hands out plain C pointers. These deleters let unique_ptr release them,
  // also when a Fault is thrown midway.
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

// Node types of the extensions get their numbers when they are registered, so they cannot be case
// labels and are told apart by name.
bool TypeIs(cmark_node* node, const char* name) { return std::strcmp(cmark_node_get_type_string(node), name) == 0; }

// The characters belong to the node, so the view is good only while the tree lives. A node without
// a literal reads as empty.
std::string_view Literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view Url(cmark_node* node) {
  const char* s = cmark_node_get_url(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

bool IsInline(cmark_node* node) { return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE; }

// An address written bare or between angle brackets: a link to "mailto:"
// and the address itself as its only text.
bool IsEmailAutolink(cmark_node* link) {
  std::string_view url = Url(link);
  if (!StartsWithNoCase(url, "mailto:")) return false;
  // There must be exactly one child, and its text must equal the destination after the 7
  // characters of "mailto:". A link with a label of its own fails this and is drawn like other
  // links.
  cmark_node* child = cmark_node_first_child(link);
  return child != nullptr && cmark_node_next(child) == nullptr && cmark_node_get_type(child) == CMARK_NODE_TEXT &&
         Literal(child) == url.substr(7);
}

Alignment AlignmentOf(std::uint8_t code) {
  switch (code) {
    case 'l':
      return Alignment::kLeft;
    case 'c':
      return Alignment::kCenter;
    case 'r':
      return Alignment::kRight;
    default:
      return Alignment::kNone;
  }
}

// Walks one document and holds the limits of that walk: depth_ counts the Block calls now open,
// budget_ the bytes still allowed. The budget is never refilled, so each document needs a fresh
// Renderer. The styler is kept by reference and must outlive it.
class Renderer {
 public:
  explicit Renderer(const theme::Styler& styler) : st_(styler) {}

  // The children of `parent` as blocks, an empty line between two of them
  // unless the first already ends with one.
  Lines Blocks(cmark_node* parent, int width) {
    Lines out;
    for (cmark_node* child = cmark_node_first_child(parent); child != nullptr; child = cmark_node_next(child)) {
      Append(out, Block(child, width), true);
    }
    return out;
  }

 private:
  // Holds one level for as long as it lives, and gives it back however the rendering of the block
  // ends. It cannot be copied, as a copy would give the same level back twice.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(depth) {
      if (++depth_ > kMaxNesting) throw Fault(fmt::format("blocks nested deeper than {}", kMaxNesting));
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    int& depth_;
  };

  // Moves the lines over. A block without lines adds nothing, not even the gap, so empty blocks do
  // not pile up empty lines between their neighbours.
  static void Append(Lines& out, Lines more, bool separate) {
    if (more.empty()) return;
    if (separate && !out.empty() && !out.back().empty()) out.emplace_back();
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  // The way into every block of the walk: it takes a nesting level, renders, and charges the
  // result to the budget. Each enclosing block charges the same lines again, so an 80-byte line
  // five blocks deep costs at least 5 * 81 = 405 bytes; the budget measures work, not just output.
  // The prefix, a task's checkbox, goes before the text of a paragraph.
  Lines Block(cmark_node* node, int width, std::string_view prefix = {}) {
    Nesting nesting(depth_);
    width = std::max(width, 1);
    Lines out = BlockLines(node, width, prefix);
    std::size_t bytes = 0;
    for (const std::string& l : out) bytes += l.size() + 1;
    // Compared before subtracting, because budget_ is unsigned and would wrap to a huge allowance.
    if (bytes > budget_) throw Fault(fmt::format("output beyond {} bytes", kWorkBudget));
    budget_ -= bytes;
    return out;
  }

  Lines BlockLines(cmark_node* node, int width, std::string_view prefix) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // The prefix joins the text before wrapping, so its width counts in the first line.
        return WrapMarkdown(std::string(prefix) + Inline(node), width, false);
      case CMARK_NODE_HEADING:
        return Heading(node, width);
      case CMARK_NODE_THEMATIC_BREAK:
        return {st_.Rule(Repeat(kRuleGlyph, std::min(width, kMinWidth)))};
      case CMARK_NODE_CODE_BLOCK:
        return CodeBlock(node, width);
      case CMARK_NODE_BLOCK_QUOTE:
        return Quote(node, width);
      case CMARK_NODE_LIST:
        return List(node, width);
      case CMARK_NODE_HTML_BLOCK:
        return HtmlBlock(node, width);
      default:
        break;
    }
    if (TypeIs(node, "table")) return Table(node, width);
    cmark_node* first = cmark_node_first_child(node);
    if (first == nullptr) return {};
    // A kind of block this walk does not know: text if it holds text.
    if (IsInline(first)) return WrapMarkdown(std::string(prefix) + Inline(node), width, false);
    Lines out;
    for (cmark_node* child = first; child != nullptr; child = cmark_node_next(child)) {
      Append(out, Block(child, width), false);
    }
    return out;
  }

  Lines Heading(cmark_node* node, int width) {
    std::string text = Inline(node);
    const int level = cmark_node_get_heading_level(node);
    if (level <= 2) {
      text = st_.Focus(text);
    } else if (level == 6) {
      text = st_.Muted(text);
    }
    return WrapMarkdown(st_.Bold(text), width, false);
  }

  Lines CodeBlock(cmark_node* node, int width) {
    Lines out;
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    // Indented code has no fence and so gets no language line.
    if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0) {
      const char* info = cmark_node_get_fence_info(node);
      std::string_view lang = info == nullptr ? std::string_view() : std::string_view(info);
      // The info string may say more than the language: "cpp numbered" gives "cpp".
      lang = lang.substr(0, lang.find_first_of(" \t"));
      if (!lang.empty()) out.push_back(st_.Muted(ui::Truncate("  " + TerminalText(lang, false), width, "\u2026")));
    }
    std::string_view code = Literal(node);
    // Drops the newline that closes the last line, so that only those between lines are left to
    // split at.
    if (code.ends_with('\n')) code.remove_suffix(1);
    const int inner = std::max(width - 2, 1);
    const bool any = !Literal(node).empty();
    if (any) {
      for (std::string& line : i18n::SplitLines(code)) {
        while (line.ends_with('\r')) line.pop_back();
        // Each source line is cut by itself, two columns short of the width to leave room for the
        // indent. Tabs are expanded before the cut, since their width depends on the column, and
        // spaces are kept because they carry the code's indentation.
        for (const std::string& piece : i18n::SplitLines(ui::HardWrap(TerminalText(line, false), inner, true))) {
          out.push_back(st_.Raised("  " + piece));
        }
      }
    }
    // An empty code block still shows as one raised line.
    if (!any) out.push_back(st_.Raised("  "));
    return out;
  }

  // The children are laid out two columns narrower, which the bar and its space then fill. An
  // empty line gets the bar alone, without the trailing space, and a quote with no content is
  // still drawn as one bar.
  Lines Quote(cmark_node* node, int width) {
    Lines inner = Blocks(node, std::max(width - 2, 1));
    if (inner.empty()) return {st_.Muted("\u2502")};
    const std::string bar = st_.Muted("\u2502 "), empty_bar = st_.Muted("\u2502");
    for (std::string& line : inner) line = line.empty() ? empty_bar : bar + line;
    return inner;
  }

  Lines List(cmark_node* node, int width) {
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(node) != 0;
    long long number = cmark_node_get_list_start(node);
    Lines out;
    for (cmark_node* item = cmark_node_first_child(node); item != nullptr; item = cmark_node_next(item)) {
      const std::string marker = ordered ? std::to_string(number++) + ". " : "\u2022 ";
      // Measured for each item, as numbers grow: "9. " takes 3 columns and "10. " takes 4, so from
      // the tenth item on the body is indented one column more and wrapped one column earlier.
      const int marker_width = ui::DisplayWidth(marker);
      Lines body = Item(item, std::max(width - marker_width, 1), tight);
      if (body.empty()) {
        out.push_back(st_.Muted(marker));
      } else {
        const std::string indent(static_cast<std::size_t>(marker_width), ' ');
        out.push_back(st_.Muted(marker) + body[0]);
        for (std::size_t i = 1; i < body.size(); ++i) out.push_back(indent + body[i]);
      }
      // Only between items; the gap after the list is left to Append, which would otherwise find
      // one there already.
      if (!tight && cmark_node_next(item) != nullptr) out.emplace_back();
    }
    return out;
  }

  Lines Item(cmark_node* item, int width, bool tight) {
    std::string checkbox;
    if (TypeIs(item, "tasklist")) {
      checkbox =
          cmark_gfm_extensions_get_tasklist_item_checked(item) ? st_.Success("[x]") + " " : st_.Muted("[ ]") + " ";
    }
    Lines out;
    cmark_node* first = cmark_node_first_child(item);
    // Only a paragraph takes the checkbox as its prefix. An item that is empty or starts with
    // something else, such as a code block, gets the box on a line of its own, and clearing it
    // keeps it from being handed on as well.
    if (!checkbox.empty() && (first == nullptr || cmark_node_get_type(first) != CMARK_NODE_PARAGRAPH)) {
      out.push_back(checkbox);
      checkbox.clear();
    }
    for (cmark_node* child = first; child != nullptr; child = cmark_node_next(child)) {
      Append(out, Block(child, width, child == first ? std::string_view(checkbox) : std::string_view()), !tight);
    }
    return out;
  }

  Lines HtmlBlock(cmark_node* node, int width) {
    std::string_view raw = Literal(node);
    while (raw.ends_with('\n')) raw.remove_suffix(1);
    Lines out = WrapMarkdown(TerminalText(raw, false), width, true);
    // Styled after wrapping, one line at a time, so that the style does not run across a line
    // break.
    for (std::string& line : out) line = st_.Muted(line);
    return out;
  }

  // Draws a grid if the whole table fits the width, and otherwise lists each row as "heading:
  // value" entries with an empty line between rows. The cells are rendered first, since widths can
  // only be measured on finished text. The longest row sets the number of columns; shorter ones
  // are filled with empty cells in the grid.
  Lines Table(cmark_node* node, int width) {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    bool have_header = false;
    for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
        std::string text = Inline(cell);
        // A grid row is one line of output, so a break inside a cell becomes a space.
        std::replace(text.begin(), text.end(), '\n', ' ');
        cells.push_back(std::move(text));
      }
      if (!have_header && TypeIs(row, "table_header")) {
        header = std::move(cells);
        have_header = true;
      } else {
        rows.push_back(std::move(cells));
      }
    }
    std::size_t columns = header.size();
    for (const auto& r : rows) columns = std::max(columns, r.size());
    if (columns == 0) return {};

    std::vector<Alignment> align(columns, Alignment::kNone);
    if (const std::uint8_t* codes = cmark_gfm_extensions_get_table_alignments(node)) {
      // Rows may have more cells than the parser has alignments for. Those columns keep kNone,
      // which AlignMarkdownCell sets to the left.
      const std::size_t known = cmark_gfm_extensions_get_table_columns(node);
      for (std::size_t c = 0; c < columns && c < known; ++c) align[c] = AlignmentOf(codes[c]);
    }
    auto column_name = [](std::size_t c) { return fmt::format("Column {}", c + 1); };
    std::vector<std::string> names(columns);
    std::vector<int> widths(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      names[c] = c < header.size() ? header[c] : column_name(c);
      widths[c] = std::max(1, ui::DisplayWidth(names[c]));
      for (const auto& r : rows) {
        if (c < r.size()) widths[c] = std::max(widths[c], ui::DisplayWidth(r[c]));
      }
    }
    // Every gap between two columns takes 3 cells, a bar with a space on each side. Widths of 5, 7
    // and 4 need 3 * 2 + 16 = 22 columns; at 21 the table turns into entries.
    long long needed = 3 * (static_cast<long long>(columns) - 1);
    for (int w : widths) needed += w;

    Lines out;
    if (width >= needed) {
      const std::string join = st_.Rule(" \u2502 ");
      auto line = [&](const std::vector<std::string>& cells, bool bold) {
        std::string s;
        for (std::size_t c = 0; c < columns; ++c) {
          if (c > 0) s += join;
          std::string cell = c < cells.size() ? cells[c] : std::string();
          s += AlignMarkdownCell(bold ? st_.Bold(cell) : cell, widths[c], align[c]);
        }
        return s;
      };
      out.push_back(line(names, true));
      std::string separator;
      for (std::size_t c = 0; c < columns; ++c) {
        // As wide as the join used in the rows, which puts each cross under a bar.
        if (c > 0) separator += "\u2500\u253c\u2500";
        separator += Repeat(kRuleGlyph, widths[c]);
      }
      out.push_back(st_.Rule(separator));
      for (const auto& r : rows) out.push_back(line(r, false));
      return out;
    }
    // A table with only a heading gets one empty row, so that the loop below still lists its
    // column names.
    if (rows.empty()) rows.emplace_back();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) out.emplace_back();
      for (std::size_t c = 0; c < columns; ++c) {
        // A blank heading would leave an entry that starts with a bare colon, so the second
        // column, for one, is then called "Column 2". IsBlank looks past escape sequences and
        // spaces.
        const std::string head = c < header.size() && !IsBlank(header[c]) ? header[c] : column_name(c);
        std::string entry = st_.Bold(head) + ":";
        if (c < rows[r].size() && !rows[r][c].empty()) entry += " " + rows[r][c];
        Append(out, WrapMarkdown(entry, width, false), false);
      }
    }
    return out;
  }

  // Inline content, walked with the parser's iterator rather than by
  // recursion: emphasis can nest as deep as the source is long.
  std::string Inline(cmark_node* parent) {
    struct Frame {
      cmark_node* node;
      std::string text;
    };
    // Links and images gather their text in a frame of their own, because Link needs the whole
    // label before it can decide how to draw it. In "a [b](u) c" the "b" fills a second frame, and
    // on leaving the link it goes back into the first one, styled.
    std::vector<Frame> stack(1, Frame{parent, {}});
    int plain = 0;  // inside an image: its description is plain text
    std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(parent));
    if (!it) throw Fault("no tree iterator");
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(it.get());
      // The iterator also reports the node it started from, on entering and on leaving; neither
      // adds text.
      if (node == parent) continue;
      // Taken anew for each event: pushing or popping a frame can leave an older reference
      // pointing at nothing.
      std::string& out = stack.back().text;
      const cmark_node_type type = cmark_node_get_type(node);
      if (ev == CMARK_EVENT_ENTER) {
        switch (type) {
          case CMARK_NODE_TEXT:
            // The parser has already decoded references, hence false: decoding again would turn a
            // literal "&lt;", written as "&amp;lt;", into "<".
            out += TerminalText(Literal(node), false);
            break;
          case CMARK_NODE_SOFTBREAK:
            out += ' ';
            break;
          case CMARK_NODE_LINEBREAK:
            out += plain > 0 ? ' ' : '\n';
            break;
          case CMARK_NODE_CODE:
            out += plain > 0 ? TerminalText(Literal(node), false)
                             : st_.Raised(" " + st_.Focus(TerminalText(Literal(node), false)) + " ");
            break;
          case CMARK_NODE_HTML_INLINE:
            out += plain > 0 ? TerminalText(Literal(node), false) : st_.Muted(TerminalText(Literal(node), false));
            break;
          case CMARK_NODE_EMPH:
            if (plain == 0) out += kItalicOn;
            break;
          case CMARK_NODE_STRONG:
            if (plain == 0) out += kBoldOn;
            break;
          case CMARK_NODE_LINK:
            stack.push_back({node, {}});
            break;
          case CMARK_NODE_IMAGE:
            stack.push_back({node, {}});
            // A count rather than a flag, because the description of an image may hold another
            // image; styling resumes only after the outermost one.
            ++plain;
            break;
          default:
            if (plain == 0 && TypeIs(node, "strikethrough")) out += kStrikeOn;
            break;
        }
        continue;
      }
      // The iterator reports leaving only for nodes that can have children, so text, code and
      // breaks need no case here.
      switch (type) {
        case CMARK_NODE_EMPH:
          if (plain == 0) out += kItalicOff;
          break;
        case CMARK_NODE_STRONG:
          if (plain == 0) out += kBoldOff;
          break;
        case CMARK_NODE_LINK: {
          // Moved out first, as pop_back destroys the frame. Within an image the label goes on
          // alone, without its destination.
          std::string label = std::move(stack.back().text);
          stack.pop_back();
          stack.back().text += plain > 0 ? label : Link(label, std::string(Url(node)), IsEmailAutolink(node));
          break;
        }
        case CMARK_NODE_IMAGE: {
          std::string alt = std::move(stack.back().text);
          stack.pop_back();
          // Lowered before the test, so that it tells whether this image itself lies inside
          // another. If it does, only its description is passed up.
          --plain;
          if (plain > 0) {
            stack.back().text += alt;
          } else {
            if (IsBlank(alt)) alt = "image";
            stack.back().text += st_.Muted("Image: ") + Link(alt, std::string(Url(node)), false);
          }
          break;
        }
        default:
          if (plain == 0 && TypeIs(node, "strikethrough")) out += kStrikeOff;
          break;
      }
    }
    if (stack.size() != 1) throw Fault("unbalanced inline tree");
    return std::move(stack[0].text);
  }

  std::string Link(const std::string& label, std::string destination, bool email) {
    Destination d = CheckDestination(std::move(destination));
    // A destination that fails the checks is not shown at all; the reader gets the label as
    // ordinary text.
    if (!d.safe) return label;
    std::string out(kUnderlineOn);
    out += st_.Focus(label);
    out += kUnderlineOff;
    std::string_view compare = d.decoded;
    if (email) {
      if (compare.starts_with("mailto:") || compare.starts_with("MAILTO:")) compare.remove_prefix(7);
    }
    // The label is compared without its styling. If it already spells out the destination,
    // repeating that in brackets would say nothing new.
    if (i18n::TrimSpace(ui::StripEscapes(label)) == compare) return out;
    return out + st_.Muted(" (" + d.decoded + ")");
  }

  const theme::Styler& st_;
  int depth_ = 0;
  std::size_t budget_ = kWorkBudget;
};

// Registering extensions changes tables shared by the whole process, so it must happen once, even
// if several threads render at the same time.
std::once_flag g_extensions_once;

}  // namespace

// Cleans the source in one pass before the parser sees it. References to harmless characters stay
// undecoded, because the parser has to tell "&#42;" from a plain "*", which could start emphasis.
// Unsafe characters vanish, while bytes that are not valid UTF-8 leave U+FFFD.
std::string SanitizeMarkdownSource(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      if (std::size_t end = UnsafeNumericReferenceEnd(text, i); end != 0) {
        i = end;
        continue;
      }
      if (std::size_t semi = text.substr(i, kReferenceWindow).find(';'); semi != std::string_view::npos) {
        std::string_view ref = text.substr(i, semi + 1);
        std::string decoded = detail::UnescapeHtml(ref);
        // Unchanged text means there was nothing to decode. A reference that gives only safe
        // characters is also left alone, and the parser decodes it later.
        if (decoded != ref && HasUnsafeRune(decoded)) {
          out += ui::StripUnsafeTerminalRunes(decoded);
          i += ref.size();
          continue;
        }
      }
      // Only the '&' itself is copied; the loop then goes through what follows it like other text.
      out += '&';
      ++i;
    } else if (c < 0x80) {
      if (ui::SafeTerminalRune(c)) out += static_cast<char>(c);
      ++i;
    } else {
      i18n::Decoded d = i18n::DecodeOne(text.substr(i));
      if (!d.valid) {
        out += "\uFFFD";
      } else if (ui::SafeTerminalRune(d.cp)) {
        out.append(text.substr(i, d.len));
      }
      i += d.len;
    }
  }
  return out;
}

Destination SafeMarkdownDestination(std::string_view destination) {
  return CheckDestination(detail::UnescapeHtml(detail::RemoveBackslashEscapes(destination)));
}

std::string TerminalText(std::string_view text, bool unescape) {
  // Stripping comes after decoding, so that a character written as a reference is caught too.
  std::string safe = unescape ? ui::StripUnsafeTerminalRunes(detail::UnescapeHtml(detail::RemoveBackslashEscapes(text)))
                              : ui::StripUnsafeTerminalRunes(text);
  return ExpandMarkdownTabs(safe);
}

std::string ExpandMarkdownTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  int col = 0;
  std::size_t start = 0;
  // Runs one step past the end, so that the text after the last tab or newline is copied as well.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\t' && text[i] != '\n') continue;
    std::string_view run = text.substr(start, i - start);
    out += run;
    col += ui::DisplayWidth(run);
    if (i < text.size()) {
      if (text[i] == '\n') {
        out += '\n';
        col = 0;
      } else {
        // Fills up to the next stop: at column 5 that takes 4 - 1 = 3 spaces, and at column 4,
        // itself a stop, a full 4. Columns are display cells, not bytes.
        const int spaces = kTabStop - col % kTabStop;
        out.append(static_cast<std::size_t>(spaces), ' ');
        col += spaces;
      }
    }
    start = i + 1;
  }
  return out;
}

// WordWrap breaks at spaces and at the characters of kBreaks; HardWrap then cuts what is still too
// long, such as a single word wider than the line.
std::vector<std::string> WrapMarkdown(std::string_view text, int width, bool keep_spaces) {
  width = std::max(width, 1);
  return i18n::SplitLines(ui::HardWrap(ui::WordWrap(text, width, kBreaks), width, keep_spaces));
}

// A last pass over finished lines. Child widths are never taken below 1, so bars and markers can
// add up to more than the width: at width 8, five nested quotes need 10 columns for the bars
// alone. Lines that fit pass unchanged.
std::vector<std::string> FitMarkdownLines(const std::vector<std::string>& lines, int width) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    if (ui::DisplayWidth(line) <= width) {
      out.push_back(line);
    } else {
      for (std::string& piece : i18n::SplitLines(ui::HardWrap(line, width, true))) out.push_back(std::move(piece));
    }
  }
  return out;
}

std::string AlignMarkdownCell(std::string_view text, int width, Alignment alignment) {
  const auto pad = static_cast<std::size_t>(std::max(0, width - ui::DisplayWidth(text)));
  switch (alignment) {
    case Alignment::kRight:
      return std::string(pad, ' ') + std::string(text);
    case Alignment::kCenter:
      // An odd column goes to the right: 5 spare ones give 2 before the text and 3 after it.
      return std::string(pad / 2, ' ') + std::string(text) + std::string(pad - pad / 2, ' ');
    default:
      return std::string(text) + std::string(pad, ' ');
  }
}

Result<std::string> RenderMarkdown(std::string_view source, int width, const theme::Styler& styler) {
  // Unstyled output is the source as written, but it reaches the terminal all
  // the same, so what must not reach it goes.
  if (!styler.enabled()) return ui::StripUnsafeTerminalRunes(source);
  // The limit concerns only text that is to be parsed; unstyled output has already returned above,
  // whatever its size.
  if (source.size() > kMaxSourceBytes) {
    return std::unexpected(
        errdefs::Plain(fmt::format("markdown response exceeds {} bytes", kMaxSourceBytes), kind::kTooLarge));
  }
  const int w = width < kMinWidth + 1 ? kMinWidth : width;
  try {
    const std::string text = SanitizeMarkdownSource(source);
    std::call_once(g_extensions_once, cmark_gfm_core_extensions_ensure_registered);
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    if (!parser) throw Fault("no parser");
    for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      if (ext == nullptr || cmark_parser_attach_syntax_extension(parser.get(), ext) == 0) {
        throw Fault(fmt::format("extension {} unavailable", name));
      }
    }
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
    if (!doc) throw Fault("no document");
    Lines lines = FitMarkdownLines(Renderer(styler).Blocks(doc.get(), w), w);
    std::string out;
    std::size_t size = 0;
    for (const std::string& l : lines) size += l.size() + 1;
    out.reserve(size);
    for (const std::string& l : lines) {
      out += l;
      out += '\n';
    }
    // Takes off empty lines at both ends, so the result ends without a newline. If nothing but
    // newlines was drawn, the answer is an empty string, not an error.
    const std::size_t first = out.find_first_not_of('\n');
    if (first == std::string::npos) return std::string();
    const std::size_t last = out.find_last_not_of('\n');
    return out.substr(first, last - first + 1);
  } catch (const std::exception& e) {
    // Takes a Fault as well as other standard exceptions, such as running out of memory, so the
    // caller receives a result of kind kFault.
    return std::unexpected(errdefs::Plain(std::string("markdown renderer panicked: ") + e.what(), kind::kFault));
  }
}

}  // namespace pelk::markdown
