// The embedded asset table: packing, lookup, request answering and the
// script hashes, on tables packed here and on the program's own.
#include "app/config/asset_table.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "asset_packer/asset_pack.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::config {
namespace {

using Files = std::map<std::string, std::string>;

// A packed table held in memory, laid out as the packer lays the program's;
// `stored_as` replaces a file's packed bytes.
class Table {
public:
    // Files is a sorted map, so paths_ and data_ fill in path order and index i means the same
    // file in both. Bytes given in stored_as go in untouched, without compression, which lets a
    // test plant a stream that does not decode. The slots come last because the layout is computed
    // from the complete path list and its numbers index both vectors.
    explicit Table(const Files& files, const Files& stored_as = Files()) {
        for (const auto& [path, bytes] : files) {
            paths_.push_back(path);
            auto raw = stored_as.find(path);
            data_.push_back(raw != stored_as.end() ? raw->second : tools::brotli_compress(bytes));
        }
        layout_ = tools::lay_out(paths_);
        // A negative number marks a slot that no file landed in, which becomes a default
        // AssetSlot. The check has to come before the casts, since -1 turned into size_t would
        // index far past the vectors.
        for (int file : layout_.slots)
            slots_.push_back(file < 0 ? AssetSlot{}
                                      : AssetSlot{paths_[static_cast<std::size_t>(file)],
                                                  data_[static_cast<std::size_t>(file)]});
    }
    AssetTable view() const { return AssetTable(slots_, layout_.displacements, {}); }

private:
    std::vector<std::string> paths_, data_;
    tools::SlotLayout layout_;
    std::vector<AssetSlot> slots_;
};

// Each entry serves a kind of lookup: a plain page, a folder with its own index, hashed assets,
// and a file whose name gives no type. The font needs the explicit length 4 because its first byte
// is NUL and a plain literal would give an empty string.
const Files kSite = {
    {"/index.html", "<!doctype html><title>page</title>"},
    {"/about.html", "<!doctype html><title>about</title>"},
    {"/docs/index.html", "<!doctype html><title>docs</title>"},
    {"/assets/app-1a2b3c4d.js", "console.log(1)"},
    {"/assets/style-00ff00ff.css", "body{}"},
    {"/assets/font-0f1d5219.ttf", std::string("\0\1\0\0", 4)},
    {"/README", "<html>no extension</html>"},
};

TEST(AssetRequests, AreAnsweredFromTheTableWithFallbacksToThePage) {
    const Table site(kSite);
    struct Case {
        const char* request;
        int status;
        const char* type;
        const char* body;  // null: the file's own bytes
    };
    // The fallbacks run in a fixed order: the path itself, then with ".html", then with
    // "/index.html", then the page. So "docs" misses /docs and /docs.html and is found at
    // /docs/index.html. Empty and "." segments are dropped, as in "assets//./app-1a2b3c4d.js". A
    // missing script also gets the page with status 200 and type text/html, not an error.
    const Case cases[] = {
        {"", 200, "text/html", "<!doctype html><title>page</title>"},  // the origin itself
        {"index.html", 200, "text/html", "<!doctype html><title>page</title>"},
        {"/index.html", 200, "text/html", "<!doctype html><title>page</title>"},
        {"assets/app-1a2b3c4d.js", 200, "text/javascript", "console.log(1)"},
        {"assets//./app-1a2b3c4d.js", 200, "text/javascript", "console.log(1)"},
        {"assets/style-00ff00ff.css", 200, "text/css", "body{}"},
        {"assets/font-0f1d5219.ttf", 200, "font/ttf", nullptr},
        {"about", 200, "text/html", "<!doctype html><title>about</title>"},      // + ".html"
        {"docs", 200, "text/html", "<!doctype html><title>docs</title>"},        // + "/index.html"
        {"docs/", 200, "text/html", "<!doctype html><title>docs</title>"},
        {"charts/BTCUSDT/1h", 200, "text/html", "<!doctype html><title>page</title>"},  // a route of the page
        {"assets/missing-12345678.js", 200, "text/html", "<!doctype html><title>page</title>"},
        {"README", 200, "text/html", "<html>no extension</html>"},  // known by its bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto answer = answer_asset_request(site.view(), c.request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.mime_type, c.type);
        // The table stores Brotli streams, yet the answer carries decoded bytes and says so
        // through this flag.
        EXPECT_FALSE(answer.brotli);
        EXPECT_TRUE(answer.csp.empty());
        // Only the font row has a null body. Its bytes are spelled out with a length here because
        // a const char* would end at the leading NUL.
        EXPECT_EQ(answer.bytes, c.body ? std::string(c.body) : std::string("\0\1\0\0", 4));
    }
}

// Only tries that miss write a line, and the final fallback to the page writes none. "charts/1h"
// misses three times, "about" misses once before /about.html is found, and "index.html" hits at
// once, which gives the four lines in request order.
TEST(AssetRequests, EachFailedTryIsLogged) {
    const Table site(Files{{"/index.html", "<!doctype html>page"}, {"/about.html", "<!doctype html>about"}});
    testing::LogCapture log;
    EXPECT_EQ(answer_asset_request(site.view(), "charts/1h").bytes, "<!doctype html>page");
    EXPECT_EQ(answer_asset_request(site.view(), "about").bytes, "<!doctype html>about");
    EXPECT_EQ(answer_asset_request(site.view(), "index.html").bytes, "<!doctype html>page");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Asset lookup failed: /charts/1h",
                                                      "Asset lookup failed: /charts/1h.html",
                                                      "Asset lookup failed: /charts/1h/index.html",
                                                      "Asset lookup failed: /about"}));
}

// With no /index.html the last fallback fails too, and the answer becomes a plain-text 500. The
// message repeats the request as it was given, without the leading slash used for the lookup.
TEST(AssetRequests, WithoutAPageAMissingPathIsAnErrorNamingIt) {
    const Table site(Files{{"/assets/app.js", "x"}});
    const auto answer = answer_asset_request(site.view(), "charts/1h");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.mime_type, "text/plain");
    EXPECT_EQ(answer.bytes, "asset not found: charts/1h");
    // An empty request is reported as index.html, the name it stands for. The temporary Table
    // lives until the end of the full expression, so its strings and slots still exist while the
    // request is answered.
    EXPECT_EQ(answer_asset_request(Table(Files()).view(), "").bytes, "asset not found: index.html");
}

TEST(AssetRequests, ADamagedEntryCountsAsMissing) {
    // A valid stream is made first so that damage can be derived from it: cut in half for one
    // entry, extended with extra bytes for another.
    const std::string good = tools::brotli_compress("<!doctype html>docs");
    // The empty contents of the two docs entries are never packed, because stored_as supplies
    // their bytes.
    const Table site(Files{{"/index.html", "<!doctype html>page"}, {"/docs.html", ""}, {"/docs/index.html", ""}},
                     Files{{"/docs.html", good.substr(0, good.size() / 2)},  // truncated
                      {"/docs/index.html", "not brotli at all"}});
    // find() only tells whether the path is in the table, while get() also has to decode the
    // entry. A stored but undecodable file therefore passes the first and fails the second.
    EXPECT_FALSE(site.view().get("/docs.html"));
    EXPECT_TRUE(site.view().find("/docs.html"));  // it is there, it just does not decode
    // Every candidate for "docs" fails in its own way: /docs is absent, /docs.html is truncated,
    // /docs/index.html is not Brotli. The lookup moves on past each of them to the page instead of
    // stopping with an error.
    EXPECT_EQ(answer_asset_request(site.view(), "docs").bytes, "<!doctype html>page");

    // A complete stream followed by other bytes counts as damaged as well. Here the page itself is
    // the damaged entry, so nothing is left to fall back to and the answer is a 500.
    const Table broken_page(Files{{"/index.html", ""}}, Files{{"/index.html", good + "trailing"}});
    EXPECT_EQ(answer_asset_request(broken_page.view(), "").status, 500);
}

TEST(AssetTable, FindsEveryPackedPathAndNothingElse) {
    Files many;
    // The index and its product with 7919 make every path distinct, for example
    // /assets/lang1-00001eef.js for i = 1. The largest product is 299 * 7919 = 2367781, well
    // within an int.
    for (int i = 0; i < 300; ++i) many[fmt::format("/assets/lang{}-{:08x}.js", i, i * 7919)] = std::to_string(i);
    const Table table(many);
    for (const auto& [path, bytes] : many) {
        auto found = table.view().get(path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(*found, bytes);
    }
    // The count must equal the number of files, so slots without a file must not show up as
    // entries.
    EXPECT_EQ(table.view().entries().size(), many.size());
    // Each of the first three is a near miss of the packed /assets/lang0-00000000.js: one
    // character short, no leading slash, different case. A lookup has to compare the whole path
    // exactly, since a hash leads to some slot even for a path that was never packed.
    for (const char* absent : {"/assets/lang0-00000000.j", "assets/lang0-00000000.js", "/ASSETS/lang0-00000000.js", ""})
        EXPECT_FALSE(table.view().find(absent)) << absent;
}

TEST(AssetPacker, PacksEveryFileAndHashesTheScriptsInCaseInsensitiveOrder) {
    testing::TempHome home;
    // sodium_init returns 0 on the first call and 1 when the library is already initialised, so
    // both count as success; only a negative value is a failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    const auto dist = home.root() / "dist";
    const Files files = {
        {"index.html", "<!doctype html>"},
        {"assets/yaml-88dd26fd.js", "yaml"},
        {"assets/WebRequestManager-53d70151.js", "requests"},
        {"assets/abap-cc08d55d.js", "abap"},
        {"assets/wgsl-093fb352.js", "wgsl"},
        {"assets/vb-f5dd6a56.js", "vb"},
        {"assets/index-27bbee95.css", "css"},
        {"assets/codicon-0f1d5219.ttf", "font"},
    };
    // The keys here are relative to the folder, while the packer reports paths with a leading
    // slash.
    for (const auto& [path, bytes] : files) testing::write_file(dist / path, bytes);

    auto packed = tools::pack_folder(dist);
    ASSERT_TRUE(packed) << packed.error();
    std::vector<std::string> paths;
    for (const auto& f : packed->files) paths.push_back(f.path);
    // The files come in byte order, where capitals precede small letters, so WebRequestManager
    // stands before abap. The script hashes below use a different order.
    EXPECT_EQ(paths, (std::vector<std::string>{"/assets/WebRequestManager-53d70151.js", "/assets/abap-cc08d55d.js",
                                               "/assets/codicon-0f1d5219.ttf", "/assets/index-27bbee95.css",
                                               "/assets/vb-f5dd6a56.js", "/assets/wgsl-093fb352.js",
                                               "/assets/yaml-88dd26fd.js", "/index.html"}));

    // One hash per script, in the order of the paths without regard to case.
    auto expected_hash = [](std::string_view bytes) {
        // Computes the expected hash apart from the packer, in the quoted form that a content
        // security policy uses for a script source.
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // The macro's length includes the terminating NUL: 32 digest bytes give 44 characters plus
        // one. That NUL is what lets the array be turned into a std::string below.
        char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        return "'sha256-" + std::string(b64) + "'";
    };
    // Ignoring case, "webrequestmanager" sorts after "vb" and before "wgsl", so its hash is third
    // although its file is first in the list. The stylesheet, the font and the page get no hash.
    const std::vector<std::string> expected = {expected_hash("abap"), expected_hash("vb"), expected_hash("requests"),
                                               expected_hash("wgsl"), expected_hash("yaml")};
    EXPECT_EQ(packed->script_hashes, expected);
    // 53 is 8 characters for the opening quote and "sha256-", 44 of base64, and the closing quote.
    for (const auto& hash : packed->script_hashes) EXPECT_EQ(hash.size(), 53u) << hash;
    EXPECT_EQ(expected_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

    // Each entry is one Brotli stream of its file.
    for (const auto& f : packed->files) {
        // The packer's compressed bytes are planted through stored_as, so get() decodes exactly
        // what was packed. Taking off the first character of the path gives the key in the source
        // map.
        const Table one(Files{{f.path, ""}}, Files{{f.path, f.compressed}});
        EXPECT_EQ(one.view().get(f.path), files.at(f.path.substr(1))) << f.path;
    }
}

TEST(AssetPacker, DecodesTheWindowIconFromItsBitmapEntry) {
    // A 2 x 2 icon: BGRA rows from the bottom, then the AND mask.
    std::string ico("\0\0\1\0\1\0", 6);
    std::string bitmap(40, '\0');
    // Writes a 32-bit value low byte first, the byte order of icon and bitmap headers. The buffer
    // must already reach at + 4 bytes.
    auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(bitmap, 0, 40);
    put32(bitmap, 4, 2);
    // An icon's bitmap header gives the height of colour rows and mask together, so a picture 2
    // rows high says 4.
    put32(bitmap, 8, 4);
    bitmap[12] = 1;
    bitmap[14] = 32;
    // Rows are stored from the bottom up, with the bytes of a pixel in the order blue, green, red,
    // alpha.
    bitmap += std::string("\x03\x02\x01\xff\x06\x05\x04\x80", 8);  // bottom row
    bitmap += std::string("\x09\x08\x07\x40\x0c\x0b\x0a\x00", 8);  // top row
    // The mask has one bit per pixel, and each row is padded to 4 bytes, so two rows take 8.
    bitmap += std::string(8, '\0');
    std::string entry(16, '\0');
    entry[0] = 2;
    entry[1] = 2;
    // The directory entry holds the size of the bitmap, 40 + 8 + 8 + 8 = 64 bytes, and then its
    // offset, 22, which is the 6-byte header plus this one 16-byte entry.
    put32(entry, 8, static_cast<std::uint32_t>(bitmap.size()));
    put32(entry, 12, 22);
    ico += entry + bitmap;

    auto icon = tools::decode_ico(ico, 2);
    ASSERT_TRUE(icon) << icon.error();
    // The decoder turns the rows over and swaps blue with red: the stored top-row pixel 09 08 07
    // 40 comes out first, as 07 08 09 40. Alpha is kept as stored, even where it is zero.
    EXPECT_EQ(icon->rgba, std::string("\x07\x08\x09\x40\x0a\x0b\x0c\x00\x01\x02\x03\xff\x04\x05\x06\x80", 16));
    // The second argument is the size wanted. This icon has only a 2 x 2 picture, so asking for
    // 256 fails rather than giving another size.
    EXPECT_FALSE(tools::decode_ico(ico, 256));
    EXPECT_FALSE(tools::decode_ico("not an icon", 2));
}

TEST(EmbeddedAssets, HoldThePageOfTheProgramWithItsLoadingBox) {
    const AssetTable& table = embedded_assets();
    auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    const auto answer = answer_asset_request(table, "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.mime_type, "text/html");
    EXPECT_EQ(answer.bytes, *page);
    // The parts are searched for as exact text, so spacing, attribute order and the hashes in the
    // asset names all count. A rebuilt page with new asset names needs this list changed along
    // with it.
    for (const char* part : {"<html lang=\"en\">", "<meta charset=\"UTF-8\" />",
                             "<link rel=\"icon\" type=\"image/png\" href=\"data:image/png;base64,",
                             "width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover",
                             "<title>Trading Platform</title>", "background: #1e1e1e;", "color: #888;",
                             "gap: 15px;", "border-top-color: #942020;", "animation: spin 1s ease-in-out infinite;",
                             "<script type=\"module\" crossorigin src=\"/assets/index-8d5ed24a.js\"></script>",
                             "<link rel=\"stylesheet\" href=\"/assets/index-27bbee95.css\" />",
                             "<div class=\"spinner\"></div>",
                             "<div style=\"font-size: 14px; font-weight: 500\">Initializing Quintavo...</div>"})
        EXPECT_NE(page->find(part), std::string::npos) << part;

    // A route of the interface, and the interface module it names (not part
    // of this program), are answered with the page.
    EXPECT_EQ(answer_asset_request(table, "trading/chart").bytes, *page);
    // Every entry decodes; one hash per script.
    std::size_t scripts = 0;
    for (const auto& entry : table.entries()) {
        EXPECT_TRUE(table.get(entry.path)) << entry.path;
        // The length test keeps the subtraction from wrapping around for a path shorter than three
        // characters. The comparison gives a bool, which adds 1 for a script and 0 otherwise.
        scripts += entry.path.size() > 3 && entry.path.substr(entry.path.size() - 3) == ".js";
    }
    EXPECT_EQ(table.script_hashes().size(), scripts);
}

}  // namespace
}  // namespace quintavo::config
