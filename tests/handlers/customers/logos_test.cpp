// Logo uploads as multipart bodies over HTTP, and the public logo route
// with its conditional and partial answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/record.h"
#include "handlers/customers/logo_upload_handler.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;

// Sends hand-built multipart bodies to the administrator's and the reseller's upload routes and
// reads the results back three ways: from the reply, from the upload folder and from the stored
// URL. The samples here are just long enough to carry a type's leading bytes, and form() wraps
// them into a body. Each test gets an empty folder tree of its own, so the exact list of files can
// be compared after each step. Files are then fetched without a login through the public route.
// The length 16 for the PNG is needed because its header contains zero bytes, where a plain
// literal would end.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + "png body";
// A hex escape runs on as long as hex digits follow, so the text after \xE0 must not begin with a
// digit or a letter from a to f; the 'j' ends it.
const std::string kJPEG = "\xFF\xD8\xFF\xE0jpeg body";
const std::string kGIF = "GIF89a gif body";
const std::string kSVG = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";

// The delimiter lines in the body carry two more dashes in front of this value, and the last one
// two behind it as well.
constexpr std::string_view kBoundary = "----zorvik-test-boundary";

// A multipart/form-data body with one part; no filename makes it a value.
std::string form(std::string_view field, std::string_view filename, std::string_view data) {
  std::string b = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
                  std::string(field) + "\"";
  if (!filename.empty()) b += "; filename=\"" + std::string(filename) + "\"";
  b += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  b += data;
  b += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return b;
}

class LogosTest : public FleetTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders;
    // remove_all clears what an earlier run with the same id left.
    root_ = fs::temp_directory_path() / ("logos-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    dir_ = root_ / "uploads" / "logos";
    // Must come before FleetTest::SetUp(). Nothing here creates the folder, yet the first test
    // checks its mode before any upload, so start-up has to know the path and make it.
    env_["LOGO_UPLOAD_DIR"] = dir_.string();
    FleetTest::SetUp();
  }
  void TearDown() override {
    // The base fixture is taken down first, so the folder goes only after it.
    FleetTest::TearDown();
    fs::remove_all(root_);
  }

  // An empty auth leaves the Authorization header out altogether. If the request itself fails, the
  // failure is recorded and an empty response returned, so the caller's comparisons still run.
  HttpResponse upload(std::string path, const std::string& auth, std::string body,
                      std::string type = "multipart/form-data; boundary=" + std::string(kBoundary)) {
    HeaderList h{{"Content-Type", std::move(type)}};
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    auto r = http_request(port(), {.method = "POST", .target = "/api/v1" + std::move(path),
                                   .headers = std::move(h), .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  HttpResponse admin_upload(std::string filename, const std::string& data) {
    return upload("/admin/settings/logo", auth_, form("logo", filename, data));
  }
  // Sends no Authorization header, since the route has to serve anyone.
  HttpResponse logo(std::string name, HeaderList h = {}) {
    auto r = http_request(port(), {.target = "/api/v1/logos/" + std::move(name), .headers = std::move(h)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // A directory iterator has no defined order, so the names are sorted before tests compare them
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A missing file gives an empty string, which fails the comparison with any of the samples.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The logo folder lies two levels below root_, which leaves room beside it for files that must
  // stay out of reach.
  fs::path root_, dir_;
  Hosting h_{pool()};
};

TEST_F(LogosTest, AdminUploadsReplaceTheLogoUnderOneName) {
  // The mask drops the setuid, setgid and sticky bits, which are no part of the check.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0750));
  // In these strings the refusal's text stands before the bar and the message after it, which is
  // empty here.
  const std::string kTypes = "400 Nur PNG, JPG, WebP und SVG erlaubt | ";
  const std::string kNoFile = "400 Logo-Datei erforderlich (Feld: logo) | ";
  // The steps build on each other, so their order matters: "stored" is the one file that must
  // exist after the step, and for a refused upload that is the file of the last accepted one.
  const struct {
    std::string filename, data, want, stored;
  } steps[] = {
      {"logo.png", kPNG, "200 null | Logo hochgeladen", "panel-logo.png"},
      // Another type: the earlier file goes, the setting follows.
      {"photo.JPG", kJPEG, "200 null | Logo hochgeladen", "panel-logo.jpg"},
      // The name never reaches the folder, whatever it says.
      {"../../../evil.png", kPNG, "200 null | Logo hochgeladen", "panel-logo.png"},
      // An SVG is known by its name, whatever its bytes.
      {"dir/Brand.SVG", kPNG, "200 null | Logo hochgeladen", "panel-logo.svg"},
      {"brand.xml", kSVG, kTypes, "panel-logo.svg"},
      {"anim.gif", kGIF, kTypes, "panel-logo.svg"},
      {"x.svg.png", kSVG, kTypes, "panel-logo.svg"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.filename);
    auto r = admin_upload(s.filename, s.data);
    EXPECT_EQ(head(r), s.want);
    // A refusal changes nothing: the last logo stays, alone.
    EXPECT_EQ(files(), std::vector<std::string>{s.stored});
    const std::string url = "/api/v1/logos/" + s.stored;
    if (r.status == 200) {
      EXPECT_EQ(text(json_of(r)["data"].at("url")), url);
      EXPECT_EQ(read(s.stored), s.data);
    }
    // Checked after refusals too: the setting must go on naming the file that is still there.
    EXPECT_EQ(services_->settings->loadPanelSetting("panel_logo_url"), url);
  }
  EXPECT_FALSE(fs::exists(root_ / "evil.png"));
  EXPECT_FALSE(fs::exists(root_ / "uploads" / "evil.png"));

  // An empty type means the usual multipart header with its boundary. The cut-off body ends at
  // byte 120, inside the part's own Content-Type header; the file's data would begin at byte 136.
  const struct {
    std::string name, body, type;
  } no_file[] = {
      {"another field", form("file", "logo.png", kPNG), ""},
      {"a value, not a file", form("logo", "", kPNG), ""},
      {"not multipart", R"({"logo":"x"})", "application/json"},
      {"no boundary", form("logo", "logo.png", kPNG), "multipart/form-data"},
      {"cut off", form("logo", "logo.png", kPNG).substr(0, 120), ""},
  };
  for (const auto& c : no_file) {
    SCOPED_TRACE(c.name);
    auto r = c.type.empty() ? upload("/admin/settings/logo", auth_, c.body)
                            : upload("/admin/settings/logo", auth_, c.body, c.type);
    EXPECT_EQ(head(r), kNoFile);
  }
  EXPECT_EQ(files(), std::vector<std::string>{"panel-logo.svg"});
  EXPECT_EQ(upload("/admin/settings/logo", "", form("logo", "logo.png", kPNG)).status, 401);
}

TEST_F(LogosTest, SizeLimits) {
  const size_t max = size_t(2) << 20;
  // Fills the PNG sample up to exactly n bytes, keeping its header so that the type is still
  // recognised. n must be at least the sample's 24 bytes, or the subtraction wraps round.
  auto padded = [&](size_t n) { return kPNG + std::string(n - kPNG.size(), 'x'); };
  EXPECT_EQ(head(admin_upload("big.png", padded(max))), "200 null | Logo hochgeladen");
  EXPECT_EQ(fs::file_size(dir_ / "panel-logo.png"), max);
  // One byte more in a body that still fits: the file's own limit.
  EXPECT_EQ(head(admin_upload("big.png", padded(max + 1))), "400 Logo darf maximal 2 MB groß sein | ");
  // A body beyond 2 MiB and 512 bytes gets the route's refusal.
  EXPECT_EQ(head(admin_upload("big.png", padded(max + 600))),
            "400 Logo-Datei erforderlich (Feld: logo) | ");
  // Nor is one that comes in chunks past the limit.
  HttpClient chunked(port());
  // The multipart framing around "big.png" adds 167 bytes. This body is therefore max + 767 bytes,
  // past the 512 allowed for framing, while the file of max + 1 made a body of max + 168 and got
  // as far as the file's own check.
  std::string body = form("logo", "big.png", padded(max + 600));
  std::ostringstream raw;
  // One chunk holds the whole body, its size in hexadecimal as the encoding requires, and a chunk
  // of size zero ends it. No Content-Length is sent, so the server learns the size only while
  // reading.
  raw << "POST /api/v1/admin/settings/logo HTTP/1.1\r\nHost: x\r\nAuthorization: " << auth_
      << "\r\nContent-Type: multipart/form-data; boundary=" << kBoundary
      << "\r\nTransfer-Encoding: chunked\r\n\r\n"
      << std::hex << body.size() << "\r\n"
      << body << "\r\n0\r\n\r\n";
  ASSERT_TRUE(chunked.send_raw(raw.str()));
  auto r = chunked.read_response();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(head(*r), "400 Logo-Datei erforderlich (Feld: logo) | ");
  EXPECT_EQ(fs::file_size(dir_ / "panel-logo.png"), max);
  // Beyond the route's limit in the table the server refuses it itself,
  // before the chain.
  HttpClient beyond(port());
  // Only the headers go out. The announced length, one byte over the limit, has to be enough for
  // the 413, as no body ever follows.
  ASSERT_TRUE(beyond.send_raw("POST /api/v1/admin/settings/logo HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                              auth_ + "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                              "\r\nContent-Length: " + std::to_string(handlers::kLogoRouteBody + 1) +
                              "\r\n\r\n"));
  r = beyond.read_response();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 413);
}

TEST_F(LogosTest, ResellerUploadsItsOwnLogo) {
  auto me = h_.reseller();
  auto other = h_.reseller();
  const std::string mine = "reseller-" + std::to_string(me.id) + "-logo";
  const std::string theirs = "reseller-" + std::to_string(other.id) + "-logo";
  ASSERT_EQ(upload("/reseller/branding/logo", bearer_of(other.user_id), form("logo", "o.png", kPNG)).status,
            200);
  // The name suggests WebP and PNG, but the bytes are a JPEG, and they decide the stored
  // extension.
  auto r = upload("/reseller/branding/logo", bearer_of(me.user_id), form("logo", "Mine.webp.PNG", kJPEG));
  EXPECT_EQ(head(r), "200 null | Logo hochgeladen");
  EXPECT_EQ(text(json_of(r)["data"].at("url")), "/api/v1/logos/" + mine + ".jpg");
  // files() sorts as text, so this order needs the first reseller's id to sort before the
  // second's: 1 comes before 2, but 10 would come before 9.
  EXPECT_EQ(files(), (std::vector<std::string>{mine + ".jpg", theirs + ".png"}));
  EXPECT_EQ(db::find<models::Reseller>(pool(), me.id)->branding_logo_url, "/api/v1/logos/" + mine + ".jpg");
  EXPECT_EQ(db::find<models::Reseller>(pool(), other.id)->branding_logo_url,
            "/api/v1/logos/" + theirs + ".png");
  EXPECT_EQ(logs_.with_msg("reseller logo uploaded").size(), 2u);

  // A reseller login without its record; a customer never gets this far.
  Identity id(pool());
  // The role lets this login through to the handler, which then finds no reseller row for it.
  auto bare = id.user({.role = "reseller"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(head(upload("/reseller/branding/logo", bearer_of(bare->id), form("logo", "a.png", kPNG))),
            "404 reseller not found | ");
  auto cust = h_.customer();
  EXPECT_EQ(upload("/reseller/branding/logo", bearer_of(cust.user_id), form("logo", "a.png", kPNG)).status,
            403);
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(LogosTest, ServedToAnyoneEvenInMaintenance) {
  ASSERT_EQ(admin_upload("logo.png", kPNG).status, 200);
  ASSERT_EQ(upload("/reseller/branding/logo", bearer_of(h_.reseller().user_id),
                   form("logo", "r.svg", kSVG))
                .status,
            200);
  // A file beside the folder, which no name may reach.
  std::ofstream(root_ / "uploads" / "secret.png") << "secret";
  set_setting("maintenance_mode", "true");

  auto png = logo("panel-logo.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, kPNG);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(png.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(png.has_header("Content-Disposition"));

  // The reseller created above is the first one in this test, hence the id 1 in the name.
  auto svg = logo("reseller-1-logo.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.body, kSVG);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  // An SVG can carry script, as this sample does, so it is sent as a download; the PNG above has
  // no such header.
  EXPECT_EQ(svg.header("Content-Disposition"), "attachment; filename=\"reseller-1-logo.svg\"");

  // Names are judged after percent-decoding: %2e%2e is "..", %2F a lone slash and %00 a zero byte,
  // all answered with 400. A path leading out to the existing secret.png gets the same 404 as a
  // name that does not exist.
  const struct {
    std::string name;
    int status;
    std::string body;
  } refused[] = {
      {"..", 400, R"({"error":"invalid filename"})"},
      {"%2e%2e", 400, R"({"error":"invalid filename"})"},
      {".", 400, R"({"error":"invalid filename"})"},
      {"%2F", 400, R"({"error":"invalid filename"})"},
      {"x%00.png", 400, R"({"error":"invalid filename"})"},
      {"..%2Fsecret.png", 404, R"({"error":"not found"})"},
      {"none.png", 404, R"({"error":"not found"})"},
      {"PANEL-LOGO.SVG", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = logo(c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.has_header("Content-Disposition"));
  }

  // Conditional and partial requests as a static file server answers them.
  const std::string modified = png.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sending back the file's own timestamp means nothing has changed since, so the answer is 304
  // without a body; a date in 2001 is older than the file and gets it in full.
  auto same = logo("panel-logo.png", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(logo("panel-logo.png", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
  // Both ends of a range are included, so 1-3 is three bytes: the letters after the leading \x89.
  // The total in Content-Range is the full 24 bytes.
  auto part = logo("panel-logo.png", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  EXPECT_EQ(part.header("Content-Range"), "bytes 1-3/" + std::to_string(kPNG.size()));
}

}  // namespace
}  // namespace zorvik::testing
