// Times the Markdown renderer and prints the figures; nothing is asserted.
//
//   render: a 200 KB answer of prose, lists, code and tables at width 100, in
//           MB/s, against the parser's own HTML rendering of the same text
//           (parse plus render: the least any rendering can cost).
//   resize: a transcript of 5,000 blocks, every other one an answer of one to
//           three kilobytes, all its answers rendered again at a new width.
//
//   pelk_markdown_bench RUNS

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "markdown/markdown.hpp"
#include "theme/theme.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Each side's median over the same rounds; main divides by 1000 wherever it needs seconds.
struct Medians {
  double ours = 0, anchor = 0;  // milliseconds
};

// The two sides alternate, so that a change in the machine's load falls on both.
Medians MedianMillis(int runs, const std::function<void()>& ours, const std::function<void()>& anchor) {
  std::vector<double> a, b;
  auto time = [](const std::function<void()>& body) {
    auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // One round times both sides once, ours first.
  for (int i = 0; i < runs; ++i) {
    a.push_back(time(ours));
    b.push_back(time(anchor));
  }
  // The sides are sorted separately, so the two medians may come from different rounds. At least
  // one round is needed, which main ensures.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

// An answer as a model writes them: headings, prose with inline code, emphasis
// and links, lists, fenced code and a table now and then. Fixed seed.
class AnswerWriter {
 public:
  explicit AnswerWriter(unsigned seed) : rng_(seed) {}

  // Adds whole blocks until the text has at least `target` bytes. It is not cut back to the
  // target, since that could leave a fence open or a table row broken.
  std::string Write(std::size_t target) {
    std::string out;
    while (out.size() < target) {
      // Of ten equal draws four give prose, two a bullet list, and one each a heading, a numbered
      // list, code and a table.
      switch (rng_() % 10) {
        case 0:
          out += "## " + Words(4) + "\n\n";
          break;
        case 1:
        case 2:
          // The item count, 2 to 5, is drawn once in the loop's initialiser; drawing it in the
          // condition would change the limit with each item.
          for (int i = 0, n = 2 + static_cast<int>(rng_() % 4); i < n; ++i) out += "- " + Words(8) + "\n";
          // The blank line ends the list, so that the next block's text is not taken into its last
          // item.
          out += "\n";
          break;
        case 3:
          for (int i = 0, n = 2 + static_cast<int>(rng_() % 3); i < n; ++i) {
            out += std::to_string(i + 1) + ". " + Words(10) + "\n";
          }
          out += "\n";
          break;
        case 4:
          out += Code();
          break;
        case 5:
          out += Table();
          break;
        default:
          out += Words(40 + static_cast<int>(rng_() % 40)) + "\n\n";
          break;
      }
    }
    return out;
  }

 private:
  // Joins n random entries with single spaces. An entry can be a whole link or code span, so n
  // does not fix the length in bytes.
  std::string Words(int n) {
    // Besides plain words there are inline markup, links, a bare address for the autolink
    // extension, and text whose byte count differs from its width on screen. The number and order
    // of entries decide what a seed produces, so changing them changes the measured text.
    static const char* const kWords[] = {"the",
                                         "function",
                                         "returns",
                                         "a",
                                         "value",
                                         "when",
                                         "called",
                                         "with",
                                         "`std::span`",
                                         "buffer",
                                         "**note**",
                                         "*carefully*",
                                         "configuration",
                                         "file",
                                         "[docs](https://example.com/docs/guide)",
                                         "request",
                                         "é",
                                         "\u4e2d\u6587",
                                         "`--flag`",
                                         "test",
                                         "https://example.com/a/b?c=d",
                                         "and",
                                         "of",
                                         "module",
                                         "error",
                                         "path"};
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      out += kWords[rng_() % std::size(kWords)];
    }
    return out;
  }

  std::string Code() {
    std::string out = "```cpp\n";
    // Between 4 and 15 groups of three lines. The tab in the middle line makes the renderer deal
    // with tabs inside code.
    for (int i = 0, n = 4 + static_cast<int>(rng_() % 12); i < n; ++i) {
      out += "  if (value_" + std::to_string(i) + " > limit) {\n\treturn Result(value, \"message\");\n  }\n";
    }
    return out + "```\n\n";
  }

  std::string Table() {
    // The four columns ask for left, centre, right and default alignment.
    std::string out = "| Name | Kind | Default | Meaning |\n|:--|:-:|--:|---|\n";
    // Between 3 and 7 rows below the header.
    for (int i = 0, n = 3 + static_cast<int>(rng_() % 5); i < n; ++i) {
      out += "| `opt" + std::to_string(i) + "` | string | " + std::to_string(rng_() % 100) + " | " + Words(6) + " |\n";
    }
    return out + "\n";
  }

  // The state carries on from one Write to the next, so one writer gives a different answer each
  // time, yet the same series in each run of the bench.
  std::mt19937 rng_;
};

// The parser's own HTML output of the same text, with the same extensions.
std::size_t HtmlAnchor(const std::string& source) {
  // The parser is made anew for each call, so its set-up and release count towards the anchor's
  // time.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  // The lookup by name works only after the core extensions have been registered, which main does
  // before it measures anything.
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The extension list belongs to the parser, so the parser must live until the HTML has been
  // made.
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  std::size_t size = std::strlen(html);
  // The caller owns the HTML; with cmark's default allocator it comes from malloc, so free
  // releases it.
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return size;
}

// A failed render ends the program, so that an early error return is not counted as a fast run.
// The size goes back to the caller for its sink.
std::size_t Render(const std::string& source, int width, const pelk::theme::Styler& styler) {
  auto out = pelk::markdown::RenderMarkdown(source, width, styler);
  if (!out) {
    std::fprintf(stderr, "render failed: %s\n", out.error().text().c_str());
    std::exit(1);
  }
  return out->size();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number, zero and negative counts become one run, so the medians always have
  // a sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  cmark_gfm_core_extensions_ensure_registered();
  const pelk::theme::Styler styler(pelk::theme::Must("limestone"), pelk::theme::Profile::kTrueColor, true);

  const std::string answer = AnswerWriter(42).Write(200 * 1024);
  const double mb = static_cast<double>(answer.size()) / 1e6;
  // Collects the sizes from both sides and decides the exit status, so the rendering has a result
  // that is used and cannot be dropped as dead work.
  std::size_t sink = 0;
  Medians m = MedianMillis(runs, [&] { sink += Render(answer, 100, styler); }, [&] { sink += HtmlAnchor(answer); });
  // Megabytes here are 1e6 bytes, and milliseconds become seconds first: 0.2 MB in 4 ms is 50
  // MB/s.
  std::printf("render %zu-byte answer at width 100:  %8.2f ms  %6.1f MB/s\n", answer.size(), m.ours,
              mb / (m.ours / 1000));
  std::printf("anchor: parser's own HTML output:    %8.2f ms  %6.1f MB/s\n", m.anchor, mb / (m.anchor / 1000));
  std::printf("ratio (render / anchor):             %8.2fx\n", m.ours / m.anchor);

  AnswerWriter writer(7);
  std::vector<std::string> answers;
  std::size_t bytes = 0;
  // Both ends are included. These are targets for Write, so an answer can come out somewhat longer
  // than 3072 bytes.
  std::uniform_int_distribution<std::size_t> size(1024, 3072);
  std::mt19937 rng(7);
  // Only every other block is an answer, so the step of two yields 2,500 of them. The other blocks
  // are neither made nor timed.
  for (int block = 0; block < 5000; block += 2) {
    answers.push_back(writer.Write(size(rng)));
    bytes += answers.back().size();
  }
  // One sample is a pass over the whole set of answers, not a single answer.
  m = MedianMillis(
      runs,
      [&] {
        for (const std::string& a : answers) sink += Render(a, 78, styler);
      },
      [&] {
        for (const std::string& a : answers) sink += HtmlAnchor(a);
      });
  std::printf("resize: %zu answers (%.1f MB) of a 5,000-block transcript re-rendered at width 78:\n", answers.size(),
              static_cast<double>(bytes) / 1e6);
  // The time per answer is the pass divided by the count: 250 ms over 2,500 answers is 100 us.
  std::printf("  render %8.2f ms (%.1f us per answer); anchor %8.2f ms; ratio %.2fx\n", m.ours,
              m.ours * 1000 / static_cast<double>(answers.size()), m.anchor, m.ours / m.anchor);
  return sink == 0 ? 1 : 0;
}
