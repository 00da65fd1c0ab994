// The README and docs/ link to each other's headings: every relative link
// must reach a file, and every #anchor a heading of its page, with the
// anchors the forge's renderer makes (lower case, spaces to hyphens,
// punctuation dropped, a repeated heading numbered -1, -2, ...).
#include "support/RemoveTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Encodes one code point as one to four UTF-8 bytes, chosen by its range. Example: U+043F gives
// 0xC0 | (0x43F >> 6) = 0xD0, then 0x80 | 0x3F = 0xBF.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A letter kept in an anchor, lower-cased; 0 for a character dropped. Outside
// ASCII only Latin-1 and Cyrillic letters are known: the renderer keeps
// every letter, but these pages use no others in a heading, and it drops
// their dashes, quotes and signs (—, «», ×) as this does.
char32_t AnchorLetter(char32_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
        return c;
    if (c >= 'A' && c <= 'Z')
        return c + 0x20;
    // Latin-1 capitals from 0xC0 to 0xDE, skipping 0xD7 (the multiplication sign), move 0x20 up to
    // their small letters.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;
    // Latin-1 small letters from 0xDF to 0xFF are kept, except 0xF7, the division sign.
    if (c >= 0xDF && c <= 0xFF && c != 0xF7)
        return c;
    // The Cyrillic capitals U+0400 to U+040F map to U+0450 to U+045F, so U+0401 becomes U+0451.
    // The capitals U+0410 to U+042F lie 0x20 below their small letters.
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    if (c >= 0x430 && c <= 0x45F)
        return c;
    // Everything else is dropped, including tabs, punctuation, backticks and letters of other
    // scripts.
    return 0;
}

// The anchor of a heading's text (the part after the #s).
std::string Anchor(const std::string& heading)
{
    // A link in a heading counts by its text; emphasis and code marks go.
    const std::string text = std::regex_replace(heading, std::regex(R"(\[([^\]]*)\]\([^)]*\))"), "$1");
    std::string out;
    // Decodes UTF-8 by hand. The lead byte gives the length and its payload bits, and each
    // continuation byte adds six more bits. A sequence cut off by the end of the text uses the
    // bytes that remain, and the loop ends once i passes the size. A stray continuation byte comes
    // out as 0x80 to 0xBF, which AnchorLetter drops.
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = b;
        size_t n = 1;
        if (b >= 0xF0) {
            c = b & 0x07;
            n = 4;
        } else if (b >= 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if (b >= 0xC0) {
            c = b & 0x1F;
            n = 2;
        }
        for (size_t k = 1; k < n && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        // Each space becomes its own hyphen, so a dropped dash between two spaces leaves two
        // hyphens: "Ulmar — setup" gives "ulmar--setup".
        if (c == ' ') {
            out += '-';
        } else if (const char32_t kept = AnchorLetter(c)) {
            AppendUtf8(out, kept);
        }
    }
    return out;
}

std::string ReadFile(const fs::path& path)
{
    // Read as binary so line endings stay as they are; a file that cannot be opened gives an empty
    // text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsFence(const std::string& line)
{
    // Any number of leading spaces is allowed; a blank line, or one of spaces only, is never a
    // fence.
    const size_t at = line.find_first_not_of(' ');
    return at != std::string::npos && (line.compare(at, 3, "```") == 0 || line.compare(at, 3, "~~~") == 0);
}

struct Page {
    // Anchors of every heading on the page, with repeats already numbered.
    std::set<std::string> anchors;
    // Each link target with its line; fenced blocks and code spans hold none.
    std::vector<std::pair<int, std::string>> links;
};

// Works in two passes. The first walks the lines, tracks fences, records heading anchors and
// builds the prose. The second searches the prose for links, after code spans have been blanked,
// so a span that crosses a line break still hides its links.
Page ParsePage(const std::string& text)
{
    Page page;
    // How often each base anchor has appeared so far. Two "## Notes" headings give "notes" and
    // then "notes-1".
    std::map<std::string, int> seen;
    std::string prose;  // the text with fenced lines blanked, lines kept
    std::istringstream lines(text);
    std::string line;
    bool fenced = false;
    // Allows up to three spaces of indent, one to six #s, then a space or tab. The text is taken
    // lazily, so trailing blanks and a closing run of #s are kept out of it.
    const std::regex heading(R"(^ {0,3}#{1,6}[ \t]+(.*?)[ \t]*#*[ \t]*$)");
    while (std::getline(lines, line)) {
        if (IsFence(line)) {
            fenced = !fenced;
            // A fence line and every line inside a fence still add a newline, so the line numbers
            // counted later remain those of the file.
            prose += '\n';
            continue;
        }
        if (fenced) {
            prose += '\n';
            continue;
        }
        std::smatch m;
        if (std::regex_match(line, m, heading)) {
            const std::string base = Anchor(m[1].str());
            const int n = seen[base]++;
            page.anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
        }
        prose += line + '\n';
    }
    // Code spans may run over a line break; blank them but keep the breaks.
    const std::regex span("`+[^`]*`+");
    // Each span is blanked in place at the same length, so later match positions and newline
    // counts stay correct.
    for (std::sregex_iterator it(prose.begin(), prose.end(), span), end; it != end; ++it) {
        for (auto k = it->position(); k < it->position() + it->length(); ++k)
            if (prose[k] != '\n')
                prose[k] = ' ';
    }
    // Matches from the "](" of a link, so its bracketed text may begin on an earlier line. The
    // target stops at whitespace, ")" or ">", may sit in angle brackets, and may be followed by a
    // quoted title.
    const std::regex link(R"(\]\(<?([^)\s>]*)>?(?:\s+"[^"]*")?\))");
    for (std::sregex_iterator it(prose.begin(), prose.end(), link), end; it != end; ++it) {
        const int lineNo = 1 + static_cast<int>(std::count(prose.begin(), prose.begin() + it->position(), '\n'));
        page.links.emplace_back(lineNo, (*it)[1].str());
    }
    return page;
}

struct Check {
    std::vector<std::string> broken;  // "page:line: target: why"
    // Links tried, not counting those with a URI scheme.
    int checked = 0;
};

// Resolves every relative link of the pages (paths relative to root).
Check CheckLinks(const fs::path& root, const std::vector<std::string>& pages)
{
    Check result;
    std::map<fs::path, Page> parsed;
    // Parses a page at most once, on first use, whether it is listed or only reached through an
    // anchor. The returned reference stays valid because std::map does not move its nodes on
    // insertion.
    auto pageAt = [&](const fs::path& path) -> const Page& {
        auto found = parsed.find(path);
        if (found == parsed.end())
            found = parsed.emplace(path, ParsePage(ReadFile(path))).first;
        return found->second;
    };
    // A target starting with a scheme such as "https:" is skipped and not counted.
    const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
    for (const std::string& name : pages) {
        const fs::path from = root / name;
        for (const auto& [lineNo, target] : pageAt(from).links) {
            if (std::regex_search(target, scheme))
                continue;  // not a file of the tree
            ++result.checked;
            const std::string where = name + ":" + std::to_string(lineNo) + ": " + target + ": ";
            // The part before "#" names the file; with no "#", substr takes the whole target. An
            // empty file part means the page itself.
            const size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const fs::path to = file.empty() ? from : (from.parent_path() / file).lexically_normal();
            // Only "" has neither a file nor an anchor; a bare "#" goes on to be checked as an
            // anchor.
            if (file.empty() && hash == std::string::npos) {
                result.broken.push_back(where + "empty link");
            } else if (!fs::exists(to)) {
                result.broken.push_back(where + "no such file");
            } else if (hash != std::string::npos) {
                const std::string anchor = target.substr(hash + 1);
                if (to.extension() != ".md")
                    result.broken.push_back(where + "an anchor into a file that is not Markdown");
                else if (!pageAt(to).anchors.count(anchor))
                    result.broken.push_back(where + "no such heading");
            }
        }
    }
    return result;
}

struct AnchorCase {
    const char* heading;
    const char* anchor;
};

TEST(DocsLinks, AnchorsAsTheForgeMakesThem)
{
    // In "Version 1.4.3 (snake_case)" the dots and brackets drop out and the underscore stays. In
    // the Cyrillic case the guillemets, the comma and × drop out, leaving two hyphens where ×
    // stood between spaces.
    const AnchorCase cases[] = {
        {"The command line: `ulmar-cli`", "the-command-line-ulmar-cli"},
        {"Ulmar — setup and control of Ulmar Exd flame detectors",
         "ulmar--setup-and-control-of-ulmar-exd-flame-detectors"},
        {"Installing, and the version", "installing-and-the-version"},
        {"Lines beyond the PC: network lines", "lines-beyond-the-pc-network-lines"},
        {"`rtu+tcp://` and **RFC 2217**", "rtutcp-and-rfc-2217"},
        {"Version 1.4.3 (snake_case)", "version-143-snake_case"},
        {"Поиск «Извещателей» на линии, 2 × 3", "поиск-извещателей-на-линии-2--3"},
        {"A [linked](other.md#x) heading", "a-linked-heading"},
    };
    for (const AnchorCase& c : cases)
        EXPECT_EQ(c.anchor, Anchor(c.heading)) << c.heading;
}

class DocsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the Xs with a unique name and creates the directory; if it fails,
        // ASSERT ends the test before any file is written.
        char pattern[] = "/tmp/ulmar-docs.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        // Write makes no directories, so the ones the tests write into are made here.
        fs::create_directories(root_ / "sub" / "images");
    }
    void TearDown() override { serialtest::RemoveTree(root_.string()); }
    void Write(const std::string& name, const std::string& text)
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before it is read.
        std::ofstream(root_ / name, std::ios::binary) << text;
    }
    fs::path root_;
};

TEST_F(DocsFixture, EachBrokenLinkIsFoundByItsLine)
{
    Write("a.md",
          "# Top page\n"                                              // 1
          "[ok](#top-page) [bad](#top) [to b](sub/b.md#setup--run)\n"  // 2
          "[missing heading](sub/b.md#setup-run)\n"                    // 3
          "[missing file](sub/c.md) [outside](https://example.org/x)\n"  // 4
          "```sh\n"                                                    // 5
          "[in a fence](#nowhere)\n"                                   // 6
          "```\n"                                                      // 7
          "`[in code](#nowhere)` and a link over\n"                    // 8
          "two lines [of\ntext](sub/b.md#notes-1)\n"                   // 9, 10
          "## Notes\n");                                              // 11
    Write("sub/b.md",
          "# Setup — run\n"
          "## Notes\n"
          "## Notes\n"
          "![shot](images/shot.png) ![none](images/none.png)\n"
          "[back](../a.md#notes) [second](#notes-1) [third](#notes-2)\n"
          "[a picture's part](images/shot.png#x)\n");
    Write("sub/images/shot.png", "png");

    const Check check = CheckLinks(root_, {"a.md", "sub/b.md"});
    // Listed in the order the pages are given, and within each page in link order.
    const std::vector<std::string> expected = {
        "a.md:2: #top: no such heading",
        "a.md:3: sub/b.md#setup-run: no such heading",
        "a.md:4: sub/c.md: no such file",
        "sub/b.md:4: images/none.png: no such file",
        "sub/b.md:5: #notes-2: no such heading",
        "sub/b.md:6: images/shot.png#x: an anchor into a file that is not Markdown",
    };
    EXPECT_EQ(expected, check.broken);
    EXPECT_EQ(12, check.checked);  // every link but the fenced, coded and outside ones
}

TEST(DocsLinks, TheReadmeAndDocsHaveNoBrokenLink)
{
    const fs::path root = ULMAR_SOURCE_DIR;
    std::vector<std::string> pages = {"README.md"};
    // Every Markdown file under docs/, at any depth, joins the README, named by its path from the
    // source root.
    for (const auto& entry : fs::recursive_directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md")
            pages.push_back(fs::relative(entry.path(), root).string());
    // Keeps the test from passing with nothing to check: the three named pages must be among those
    // found.
    for (const char* page : {"docs/user-guide.md", "docs/command-line.md", "docs/development.md"})
        EXPECT_NE(pages.end(), std::find(pages.begin(), pages.end(), page)) << page;

    const Check check = CheckLinks(root, pages);
    // Each broken link becomes its own failure, carrying its page, line and reason.
    for (const std::string& broken : check.broken)
        ADD_FAILURE() << broken;
    // The README reaches every page of docs/ and both screenshots.
    EXPECT_GE(check.checked, 20);
}

}  // namespace
