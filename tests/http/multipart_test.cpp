/*
 * Holds three readers of multipart/form-data bodies to the same behaviour. ParseMultipartForm
 * takes the body as one string and is tested against literal expectations; ReadMultipartForm,
 * which can move file content to disk, and PassThroughForm, which hands out one part at a time,
 * pull the body through a callback and are compared with it. The shared inputs come from
 * refusals() and arriving_forms(), and Feeder cuts them into pieces so that headers and delimiters
 * get split between two requests. Further tests cover what comparison cannot show: limits, memory
 * budget, open descriptors, and how much of the body is asked for.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::http {
namespace {

// The literal bodies and the default boundary of file_part spell out the same XyZ, so a change
// here has to be made there too.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

TEST(Multipart, PartsFilesAndValues) {
  // After the C++ escapes, the file name travels as "C:\\x\\brand \"1\".png" with its backslashes
  // doubled and its inner quotes escaped. The reader has to undo that second layer, which gives
  // C:\x\brand "1".png.
  const std::string body =
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Mein Panel\r\n"
      "--XyZ  \r\n"  // blanks after a delimiter are allowed
      "content-disposition: form-data; name=logo; filename=\"C:\\\\x\\\\brand \\\"1\\\".png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "\x89PNG\r\n--not the boundary\r\n\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"logo\"; filename=\"second.png\"\r\n"
      "\r\n"
      "2\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto form = ParseMultipartForm(kType, body);
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_EQ(form->parts.size(), 3u);
  EXPECT_EQ(form->value("title"), "Mein Panel");
  // A part with a file name is not offered as a value, and title, which has none, is not offered
  // as a file further down.
  EXPECT_FALSE(form->value("logo"));
  // Two parts are called logo; file() gives the first one to arrive, so second.png must not show
  // up here.
  const FormPart* f = form->file("logo");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "C:\\x\\brand \"1\".png");
  EXPECT_EQ(f->content_type, "image/png");
  // The content is followed by two line ends. The last belongs to the delimiter and is taken off,
  // the one before it is content and stays. The line starting with two dashes stays as well,
  // because XyZ does not follow them.
  EXPECT_EQ(f->body, "\x89PNG\r\n--not the boundary\r\n");
  EXPECT_EQ(form->file("title"), nullptr);
  EXPECT_EQ(form->file("missing"), nullptr);
}

TEST(Multipart, BareLineEndsEmptyBodiesAndNamelessParts) {
  const std::string body =
      "--b\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"e.png\"\n"
      "\n"
      "\n"
      "--b\n"
      "Content-Disposition: attachment; name=\"logo\"; filename=\"x.png\"\n"
      "\n"
      "not a form field\n"
      "--b\n"
      "Content-Disposition: form-data; filename=\"noname.png\"\n"
      "\n"
      "x\n"
      "--b--";
  // The media type and the parameter name are matched whatever their case, and the quotes around
  // the boundary are not part of it.
  auto form = ParseMultipartForm("Multipart/Form-Data; Boundary=\"b\"", body);
  ASSERT_TRUE(form) << form.error().message();
  // Three parts are sent and one is kept: the second is an attachment rather than form-data, the
  // third has no name. Both are dropped without failing the form.
  ASSERT_EQ(form->parts.size(), 1u);
  ASSERT_NE(form->file("empty"), nullptr);
  // The one line end after the blank line already belongs to the next delimiter, so the content is
  // zero bytes long. The part still counts as a file.
  EXPECT_EQ(form->file("empty")->body, "");
  EXPECT_EQ(form->file("logo"), nullptr);
}

// A Content-Type value and a body that must be refused together. The three readers all run through
// the same list.
struct Refusal {
  std::string type, body;
};
std::vector<Refusal> refusals() {
  // Well formed in itself, so that a refusal comes from what a row puts around it or from the type
  // it is paired with.
  const std::string part = "Content-Disposition: form-data; name=\"logo\"; filename=\"a.png\"\r\n\r\nA\r\n";
  // The first four rows spoil the Content-Type, the others the body. With an empty boundary the
  // third body would be consistent, since "--" would be the delimiter and "----" the close, so it
  // is refused for the parameter alone. In the last row a blank may follow the delimiter, but the
  // CR after it is not part of a line end.
  return {
      {"application/json", "--XyZ\r\n" + part + "--XyZ--"},
      {"multipart/form-data", "--XyZ\r\n" + part + "--XyZ--"},
      {"multipart/form-data; boundary=", "--\r\n" + part + "----"},
      {"multipart/form-data; boundary=\"XyZ", "--XyZ\r\n" + part + "--XyZ--"},
      {std::string(kType), ""},
      {std::string(kType), "no delimiter at all"},
      {std::string(kType), "--XyZ\r\n" + part},                        // never closed
      {std::string(kType), "--XyZ\r\nContent-Disposition: form-data"},  // headers cut off
      {std::string(kType), "--XyZ\r\nno colon here\r\n\r\nA\r\n--XyZ--"},
      {std::string(kType), "--XyZjunk\r\n" + part + "--XyZ--"},
      {std::string(kType), "--XyZ\r\n" + part + "--XyZ"},   // ends after a delimiter
      {std::string(kType), "--XyZ\r\n" + part + "--XyZ-"},
      {std::string(kType), "--XyZ\r\n" + part + "--XyZ \rx"},
  };
}

// Checks just that the input is refused. The error texts are compared between the readers in the
// later tests that use the same list.
TEST(Multipart, Refusals) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.type + " | " + c.body);
    EXPECT_FALSE(ParseMultipartForm(c.type, c.body));
  }
}

TEST(Multipart, MediaTypeParameters) {
  // The extended filename* wins over the plain one: %E2%82%AC decodes to the three bytes expected.
  // With a charset that is not supported the plain name is used, and a bad escape with no plain
  // name beside it gives nothing. A trailing semicolon is accepted; an open quote, a missing
  // equals sign or a blank in an unquoted value is not.
  const struct {
    std::string header, param;
    std::optional<std::string> want;
  } cases[] = {
      {"form-data; name=\"logo\"; filename=\"a b.png\"", "filename", "a b.png"},
      {"form-data; NAME=logo", "name", "logo"},
      {"form-data; name=logo;", "name", "logo"},
      {"form-data; filename=\"plain.png\"; filename*=UTF-8''%E2%82%AC.png", "filename",
       "\xE2\x82\xAC.png"},
      {"form-data; filename*=latin1''x.png; filename=\"fallback.png\"", "filename", "fallback.png"},
      {"form-data; filename*=UTF-8''bad%G1", "filename", std::nullopt},
      {"form-data; name=\"unterminated", "name", std::nullopt},
      {"form-data; name", "name", std::nullopt},
      {"form-data; name=a b", "name", std::nullopt},
      {"form-data", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Compares optionals, so an empty string returned for a malformed parameter would fail:
    // nullopt equals nothing but nullopt.
    EXPECT_EQ(MediaTypeParam(c.header, c.param), c.want);
  }
  // Surrounding blanks and parameters are cut off and the letters lowered, which leaves a form
  // that can be compared directly.
  EXPECT_EQ(MediaType(" Multipart/Form-Data ; boundary=x"), "multipart/form-data");
}

// --- the form read as it arrives ------------------------------------------

// The body handed over in pieces of size bytes (0: whole); calls counts
// the requests for a piece.
struct Feeder {
  std::string body;
  size_t size = 0;
  // Offset of the first byte not yet handed over. A test can compare it with the body size to see
  // whether the reader left something unasked for.
  size_t at = 0;
  int calls = 0;
  // The callback holds a pointer to this object, so the Feeder has to outlive the reader and stay
  // where it is. Position and count live in the object, not in the callback.
  BodyPieces pieces() {
    return [this](std::string& out) -> Result<bool> {
      // Counted before the check for the end, so a request that is merely told there is no more
      // counts too.
      ++calls;
      if (at >= body.size()) return false;
      // With 10 bytes and size 4 the pieces are 4, 4 and 2 bytes. Since the end was ruled out
      // above, a piece handed over is never empty.
      const size_t n = size == 0 ? body.size() - at : std::min(size, body.size() - at);
      out.assign(body, at, n);
      at += n;
      return true;
    };
  }
};

// The whole content of a part, pulled in small pieces.
std::string content_of(const SpooledPart& p, size_t piece = 7) {
  // A new source begins at the first byte, which is why this function can be called twice on the
  // same part.
  auto src = p.source();
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = src(buf.data(), buf.size());
    // The ASSERT macros need a function returning void, so the failure is recorded here and the
    // loop is left by hand on the next line. A count of 0 marks the end; a short read does not.
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string file_part(std::string_view name, std::string_view filename, std::string_view content,
                      std::string_view boundary = "XyZ") {
  // Begins with the delimiter line and ends with the line end that the next delimiter needs, so
  // parts can be joined with + and closed with "--XyZ--". The arguments go in as they are: a quote
  // or backslash in a file name would have to be escaped by the caller.
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"; filename=\"" + std::string(filename) + "\"\r\n\r\n" +
         std::string(content) + "\r\n";
}

// Reads Linux's list of this process's descriptors. The count includes the two dot entries and the
// descriptor opendir itself uses, the same surplus at each call, so just the difference between
// two counts means something.
size_t open_fds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  // Left open, this directory would raise the next count by one and look like a leak in the
  // reader.
  if (d) closedir(d);
  return n;
}

// Unlike open_fds this skips the dot entries, so 0 really means an empty directory.
size_t entries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  // Recorded as a failure because the 0 returned for a directory that cannot be opened would
  // otherwise pass for an empty one.
  EXPECT_NE(d, nullptr) << dir;
  while (d) {
    dirent* e = readdir(d);
    if (!e) break;
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  }
  if (d) closedir(d);
  return n;
}

// Gives each test a fresh directory of its own, so whatever a spill leaves behind can be counted
// with entries().
class SpoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorvik-spool-test-XXXXXX";
    // mkdtemp writes the final name into the array, which therefore has to be writable, and dir_
    // is copied from it afterwards. If this fails, the test body is not run.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ::rmdir(dir_.c_str()); }
  std::string dir_;
};

// Forms that both readers of a form as it arrives must read as the whole
// body reader does: a preamble and an epilogue, blanks after a delimiter,
// quoted file names, content that nearly holds the delimiter, bare line
// ends, empty content, parts that belong to no field.
std::vector<std::string> arriving_forms() {
  // The order matters, as a test takes the first body by index for its two logo files. That body's
  // image content has several starts of a delimiter that break off, such as "\r\n--Xy" followed by
  // a line end; a reader that holds such bytes back must hand them on unchanged.
  return {
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Mein Panel\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=logo; filename=\"C:\\\\x\\\\brand \\\"1\\\".png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "\x89PNG\r\n--not the boundary\r\n\r\n\r\r\n-\r\n--Xy\r\n-XyZ\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"logo\"; filename=\"second.png\"\r\n"
      "\r\n"
      "2\r\n"
      "--XyZ--\r\n"
      "epilogue",
      "--XyZ\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"e.png\"\n"
      "\n"
      "\n"
      "--XyZ\n"
      "Content-Disposition: attachment; name=\"logo\"; filename=\"x.png\"\n"
      "\n"
      "not a form field\n"
      "--XyZ\n"
      "Content-Disposition: form-data; filename=\"noname.png\"\n"
      "\n"
      "x\n"
      "--XyZ--",
      file_part("files", "a.txt", std::string(300, 'a')) + file_part("files", "b.txt", "") +
          "--XyZ--",
  };
}

TEST(SpooledMultipart, ReadsWhatTheWholeBodyReaderReadsAtEveryPieceSize) {
  const auto bodies = arriving_forms();
  for (const auto& body : bodies) {
    // The whole-body reader is the reference here. Its own results are pinned down by the literal
    // expectations at the top.
    auto whole = ParseMultipartForm(kType, body);
    ASSERT_TRUE(whole) << whole.error().message();
    // Size k puts the first cut after k bytes, so over the loop the first cut falls at each offset
    // of the body once. Size 0 and the last size hand it over whole.
    for (size_t size = 0; size <= body.size(); ++size) {
      SCOPED_TRACE("piece size " + std::to_string(size) + " of " + body.substr(0, 40));
      Feeder f{body, size};
      auto form = ReadMultipartForm(kType, f.pieces());
      ASSERT_TRUE(form) << form.error().message();
      // Has to stop the test on a mismatch, because the loop below uses the same index on both
      // lists.
      ASSERT_EQ(form->parts.size(), whole->parts.size());
      for (size_t i = 0; i < form->parts.size(); ++i) {
        const SpooledPart& p = form->parts[i];
        EXPECT_EQ(p.name, whole->parts[i].name);
        EXPECT_EQ(p.filename, whole->parts[i].filename);
        EXPECT_EQ(p.content_type, whole->parts[i].content_type);
        EXPECT_EQ(p.size(), whole->parts[i].body.size());
        EXPECT_EQ(content_of(p), whole->parts[i].body);
        // These bodies are a few hundred bytes long, far below the default memory budget.
        EXPECT_FALSE(p.spilled());
      }
    }
  }
  Feeder f{bodies[0]};
  auto form = ReadMultipartForm(kType, f.pieces());
  ASSERT_TRUE(form);
  // files() lists the files of a field in order of arrival, where file() of the other form gives
  // the first. A field without a file name yields an empty list.
  ASSERT_EQ(form->files("logo").size(), 2u);
  EXPECT_EQ(form->files("logo")[1]->filename, "second.png");
  EXPECT_TRUE(form->files("title").empty());
}

TEST(SpooledMultipart, RefusesWhatTheWholeBodyReaderRefuses) {
  for (const auto& c : refusals()) {
    auto whole = ParseMultipartForm(c.type, c.body);
    ASSERT_FALSE(whole);
    for (size_t size : {0, 1, 2, 3, 5, 8}) {
      SCOPED_TRACE(c.type + " | " + c.body + " | piece size " + std::to_string(size));
      Feeder f{c.body, size};
      auto form = ReadMultipartForm(c.type, f.pieces());
      ASSERT_FALSE(form);
      // The text must not depend on where the cuts fall, or callers would see different errors for
      // the same body.
      EXPECT_EQ(form.error().message(), whole.error().message());
    }
  }
}

TEST(SpooledMultipart, StopsAtTheCloseAndPassesOnReadErrors) {
  // Nothing after the closing delimiter is asked for.
  Feeder f{file_part("files", "a", "A") + "--XyZ--\r\n"};
  auto form = ReadMultipartForm(kType, f.pieces());
  ASSERT_TRUE(form) << form.error().message();
  // The whole body came with the first request. A reader that went on to look for the end of the
  // input would make it two.
  EXPECT_EQ(f.calls, 1);

  int calls = 0;
  // The first call delivers a whole part but no closing delimiter, so the reader has to ask again
  // and meets the error.
  auto failing = [&](std::string& out) -> Result<bool> {
    if (++calls > 1) return fail("read request body: too slow");
    out = file_part("files", "a", "A");
    return true;
  };
  auto cut = ReadMultipartForm(kType, failing);
  ASSERT_FALSE(cut);
  // The callback's error comes through unchanged instead of being turned into a complaint about a
  // form that was not closed.
  EXPECT_EQ(cut.error().message(), "read request body: too slow");
}

// A value of 100 bytes, and four one-byte files, for the limit cases.
std::string value_100() {
  // With max_values at 200, one such part fits: 40 bytes of header text and 100 of value. Two come
  // to 280 and do not.
  return "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(100, 'v') +
         "\r\n";
}
// The four parts share one field name, so the limit tests show that max_parts counts parts and not
// distinct names.
std::string four_files() {
  std::string out;
  for (int i = 0; i < 4; ++i) out += file_part("files", "f", "x");
  return out;
}

TEST(SpooledMultipart, Limits) {
  const std::string value = value_100();
  const std::string many = four_files();
  // Both limits are tried on either side: four parts pass with max_parts at 4 and a fifth is
  // refused. The endless header has no closing delimiter either, yet the error must be the size,
  // which shows that the limit applies while the header is still being collected.
  const struct {
    std::string body;
    SpoolOptions options;
    std::string want;  // "" for success
  } cases[] = {
      {value + "--XyZ--", {.max_values = 200}, ""},
      {value + value + "--XyZ--", {.max_values = 200}, "multipart: message too large"},
      // Headers count as values, a header that never ends too.
      {"--XyZ\r\nX-Long: " + std::string(300, 'h'), {.max_values = 200},
       "multipart: message too large"},
      // Files count against memory, not values.
      {file_part("files", "f", std::string(500, 'x')) + "--XyZ--", {.max_values = 200}, ""},
      {many + "--XyZ--", {.max_parts = 4}, ""},
      {many + file_part("files", "f", "x") + "--XyZ--", {.max_parts = 4},
       "multipart: too many parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + " | " + c.want);
    Feeder f{c.body, 16};
    auto form = ReadMultipartForm(kType, f.pieces(), c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(form) << form.error().message();
    } else {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().message(), c.want);
    }
  }
}

TEST_F(SpoolDir, FilesBeyondTheMemoryBudgetSpillToNamelessFiles) {
  // Taken before any form exists. The form lives in the inner block, so its end releases what it
  // holds before the count is taken again.
  const size_t fds = open_fds();
  {
    // 100 bytes of memory: a (60) fits, b (50) does not fit in the 40
    // left and goes to disk whole, c (40) takes the rest; values do not
    // count.
    const std::string a(60, 'a'), b = std::string(25, 'b') + "\r\n--Xy" + std::string(18, 'B'),
                      c(40, 'c');
    // The value is 150 bytes long, more than the whole memory budget, and must still leave all 100
    // bytes to the files.
    Feeder f{"--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
                 std::string(150, 'p') + "\r\n" + file_part("files", "a", a) +
                 file_part("files", "b", b) + file_part("files", "c", c) + "--XyZ--",
             7};
    auto form = ReadMultipartForm(kType, f.pieces(), {.max_memory = 100, .temp_dir = dir_});
    ASSERT_TRUE(form) << form.error().message();
    auto files = form->files("files");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_FALSE(files[0]->spilled());
    EXPECT_TRUE(files[1]->spilled());
    // Shows that b gave back whatever it had taken: 100 less the 60 of a leaves exactly the 40
    // that c needs.
    EXPECT_FALSE(files[2]->spilled());
    EXPECT_EQ(files[1]->size(), b.size());
    EXPECT_EQ(content_of(*files[0]), a);
    // b has the start of a delimiter in its middle, so this also checks that held-back bytes reach
    // the disk copy in their place.
    EXPECT_EQ(content_of(*files[1]), b);
    EXPECT_EQ(content_of(*files[1]), b);  // each source starts again
    EXPECT_EQ(content_of(*files[2]), c);
    // The spilled file is open, but has no name in the directory.
    EXPECT_EQ(open_fds(), fds + 1);
    EXPECT_EQ(entries(dir_), 0u);
  }
  EXPECT_EQ(open_fds(), fds);

  // A form refused after a spill leaves nothing open either.
  Feeder broken{file_part("files", "big", std::string(500, 'x')) + "--XyZ\r\nno colon\r\n\r\n", 64};
  auto form = ReadMultipartForm(kType, broken.pieces(), {.max_memory = 100, .temp_dir = dir_});
  ASSERT_FALSE(form);
  // This error belongs to the second part, so the 500-byte file before it had already been read
  // and had outgrown the budget.
  EXPECT_EQ(form.error().message(), "multipart: malformed part header");
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(entries(dir_), 0u);

  Feeder big{file_part("files", "big", std::string(500, 'x')) + "--XyZ--"};
  auto nowhere =
      ReadMultipartForm(kType, big.pieces(), {.max_memory = 100, .temp_dir = dir_ + "/missing"});
  ASSERT_FALSE(nowhere);
  // Just the beginning is fixed; the text after it is left open.
  EXPECT_TRUE(nowhere.error().message().starts_with("multipart: make a temporary file: "))
      << nowhere.error().message();
}

TEST_F(SpoolDir, ThirtyTwoMebibytesStayInMemoryByDefault) {
  const std::string big(32u << 20, 'm');
  // The first file fills the 32 MiB budget to the last byte, so the single byte of the second has
  // no room left and must spill. One byte less in the first would change the outcome.
  Feeder f{file_part("files", "big", big) + file_part("files", "one", "1") + "--XyZ--", 1 << 16};
  // No temp_dir is passed here, so the directory is offered through the environment instead.
  setenv("TMPDIR", dir_.c_str(), 1);
  auto form = ReadMultipartForm(kType, f.pieces());
  // Done ahead of the first ASSERT, which would leave the function and keep the variable set for
  // later tests.
  unsetenv("TMPDIR");
  ASSERT_TRUE(form) << form.error().message();
  auto files = form->files("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[0]->spilled());
  EXPECT_EQ(files[0]->size(), big.size());
  // Across the blocks it is held in, in pieces that do not fit them.
  EXPECT_TRUE(content_of(*files[0], 100'000) == big);
  EXPECT_TRUE(files[1]->spilled());
  EXPECT_EQ(content_of(*files[1]), "1");
}

// --- the form passed through ------------------------------------------------

// Everything a pass-through form hands out, each part's content pulled in
// pieces of `piece` bytes, or taken whole as a value when piece is 0;
// parts whose index is in `skip` are left unread. The first error ends it.
struct Passed {
  // Runs parallel to contents, where a part left unread has an empty string. After an error in the
  // middle of a part, parts is one longer than contents.
  std::vector<PassThroughForm::Part> parts;
  std::vector<std::string> contents;
  std::optional<std::string> error;
};
Passed pass_through(std::string_view type, const BodyPieces& next, size_t piece,
                    const std::vector<size_t>& skip = {}, const PassThroughOptions& options = {}) {
  Passed out;
  // An error can come from Open, next(), value() or a content source. They all end up in the one
  // field, so callers need not know which step refused.
  auto form = PassThroughForm::Open(type, next, options);
  if (!form) {
    out.error = form.error().message();
    return out;
  }
  for (;;) {
    auto part = form->next();
    if (!part) {
      out.error = part.error().message();
      return out;
    }
    // Two layers: the outer result carries an error, the empty optional inside it says that the
    // form has ended.
    if (!*part) return out;
    out.parts.push_back(**part);
    std::string content;
    // The current part was just pushed, so its index is the size less one.
    if (std::find(skip.begin(), skip.end(), out.parts.size() - 1) != skip.end()) {
      // left for next() to pass over
    } else if (piece == 0) {
      auto v = form->value();
      if (!v) {
        out.error = v.error().message();
        return out;
      }
      content = std::move(*v);
    } else {
      auto src = form->content();
      std::string buf(piece, '\0');
      for (;;) {
        auto n = src(buf.data(), buf.size());
        if (!n) {
          out.error = n.error().message();
          return out;
        }
        if (*n == 0) break;
        // A source may return less than was asked for, but more would have run past the buffer.
        EXPECT_LE(*n, piece);
        content.append(buf.data(), *n);
      }
    }
    out.contents.push_back(std::move(content));
  }
}

TEST(PassThroughMultipart, ReadsWhatTheWholeBodyReaderReadsAtEveryPieceSize) {
  for (const auto& body : arriving_forms()) {
    auto whole = ParseMultipartForm(kType, body);
    ASSERT_TRUE(whole) << whole.error().message();
    for (size_t size = 0; size <= body.size(); ++size) {
      // Independent of size: that is how the body arrives, this is how the caller takes it. 0 goes
      // through value(), 1 and 7 need many reads, and 4096 is larger than any of these bodies.
      for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE("piece size " + std::to_string(size) + ", read " + std::to_string(piece) +
                     " of " + body.substr(0, 40));
        Feeder f{body, size};
        auto got = pass_through(kType, f.pieces(), piece);
        ASSERT_FALSE(got.error) << *got.error;
        ASSERT_EQ(got.parts.size(), whole->parts.size());
        for (size_t i = 0; i < got.parts.size(); ++i) {
          EXPECT_EQ(got.parts[i].name, whole->parts[i].name);
          EXPECT_EQ(got.parts[i].filename, whole->parts[i].filename);
          EXPECT_EQ(got.parts[i].content_type, whole->parts[i].content_type);
          EXPECT_EQ(got.contents[i], whole->parts[i].body);
        }
      }
    }
  }
}

TEST(PassThroughMultipart, PartsLeftUnreadArePassedOver) {
  // The third part holds "\r\n--XyQ" and ends in "\r\n--Xy". Passing over content needs the same
  // care with near delimiters as reading it.
  const std::string body = file_part("skip", "a", std::string(5000, 'a')) +
                           "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nvalue\r\n" +
                           file_part("skip", "b", "\r\n--XyQ\r\n--Xy") +
                           file_part("keep", "c", "kept") + "--XyZ--";
  for (size_t size : {1, 3, 16, 0}) {
    SCOPED_TRACE("piece size " + std::to_string(size));
    Feeder f{body, size};
    // Leaves the first and third parts unread. That the fourth is then "keep" with its own content
    // shows that next() stopped at the right delimiters.
    auto got = pass_through(kType, f.pieces(), 5, {0, 2});
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_EQ(got.parts.size(), 4u);
    EXPECT_EQ(got.parts[3].name, "keep");
    EXPECT_EQ(got.contents[1], "value");
    EXPECT_EQ(got.contents[3], "kept");
  }
}

TEST(PassThroughMultipart, RefusesWhatTheWholeBodyReaderRefuses) {
  for (const auto& c : refusals()) {
    auto whole = ParseMultipartForm(c.type, c.body);
    ASSERT_FALSE(whole);
    for (size_t size : {0, 1, 2, 3, 5, 8}) {
      // Takes the content through value() and through a source, since both must meet the same
      // error.
      for (size_t piece : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(c.type + " | " + c.body + " | piece size " + std::to_string(size));
        Feeder f{c.body, size};
        auto got = pass_through(c.type, f.pieces(), piece);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(*got.error, whole.error().message());
      }
    }
  }
}

// The point of the form: a part's bytes go on before the body is in, and
// nothing beyond what the caller has read is asked for.
TEST(PassThroughMultipart, PullsTheBodyOnlyAsTheCallerReads) {
  const std::string file(64 * 1024, 'f');
  // The value and both part headers take about 150 bytes, so the first piece of 1024 already
  // reaches into the file. The 4096 bytes after the close are there to be left alone.
  Feeder f{"--XyZ\r\nContent-Disposition: form-data; name=\"old_url\"\r\n\r\nhttps://a.example\r\n" +
               file_part("file", "site.zip", file) + "--XyZ--\r\n" +
               std::string(4096, 'e'),
           1024};
  auto form = PassThroughForm::Open(kType, f.pieces());
  ASSERT_TRUE(form);
  EXPECT_EQ(f.calls, 0);  // opening reads nothing

  auto part = form->next();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->name, "old_url");
  auto value = form->value();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "https://a.example");

  part = form->next();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->filename, "site.zip");
  auto src = form->content();
  char buf[100];
  auto n = src(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  // The first bytes of the file came with the first pieces of the body.
  EXPECT_LE(f.calls, 2);

  std::string got(buf, *n);
  for (;;) {
    n = src(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // A plain comparison, because EXPECT_EQ would print both 64 KiB strings on a failure.
  EXPECT_TRUE(got == file);
  const int calls = f.calls;
  // Allows 64 + 3 = 67 requests. Reading the body to its very end, epilogue included, would take
  // 69.
  EXPECT_LE(calls, int(file.size() / 1024) + 3);
  // A source at its end keeps returning 0. An error would show up as 99 and not be mistaken for
  // the end.
  EXPECT_EQ(src(buf, sizeof buf).value_or(99), 0u);

  part = form->next();
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);
  EXPECT_LT(f.at, f.body.size());  // what follows the close is left
  // An old part's source stays at its end; the form stays closed.
  EXPECT_EQ(src(buf, sizeof buf).value_or(99), 0u);
  part = form->next();
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);
}

TEST(PassThroughMultipart, ReadErrorsPassOnAndStick) {
  int calls = 0;
  auto failing = [&](std::string& out) -> Result<bool> {
    if (++calls > 1) return fail("read request body: too slow");
    out = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" +
          std::string(100, 'a');
    return true;
  };
  auto form = PassThroughForm::Open(kType, failing);
  ASSERT_TRUE(form);
  auto part = form->next();
  ASSERT_TRUE(part && *part);
  auto src = form->content();
  // Larger than the 100 bytes of content that arrive first, so the read has to return what is
  // there instead of waiting to fill the buffer.
  char buf[1000];
  auto n = src(buf, sizeof buf);
  ASSERT_TRUE(n);  // what arrived goes on
  EXPECT_GT(*n, 0u);
  for (;;) {
    n = src(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  // The loop also stops at a count of 0. Ending that way would make a file that was cut off look
  // complete.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "read request body: too slow");
  EXPECT_EQ(calls, 2);
  auto later = form->next();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "read request body: too slow");
  EXPECT_FALSE(form->value());
  // The form remembers the error: neither next() nor value() asked the callback again after it had
  // failed.
  EXPECT_EQ(calls, 2);
}

TEST(PassThroughMultipart, Limits) {
  const std::string value = value_100();
  const std::string many = four_files();
  // piece selects how the content is taken. The 500-byte file is read through a source and passes
  // with max_values at 200, while the rows with 0 gather content through value().
  const struct {
    std::string body;
    PassThroughOptions options;
    size_t piece;
    std::string want;  // "" for success
  } cases[] = {
      {value + "--XyZ--", {.max_values = 200}, 0, ""},
      {value + value + "--XyZ--", {.max_values = 200}, 0, "multipart: message too large"},
      {"--XyZ\r\nX-Long: " + std::string(300, 'h'), {.max_values = 200}, 0,
       "multipart: message too large"},
      // A file that is passed on counts against nothing.
      {file_part("files", "f", std::string(500, 'x')) + "--XyZ--", {.max_values = 200}, 7, ""},
      {many + "--XyZ--", {.max_parts = 4}, 0, ""},
      {many + file_part("files", "f", "x") + "--XyZ--", {.max_parts = 4}, 0,
       "multipart: too many parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + " | " + c.want);
    Feeder f{c.body, 16};
    auto got = pass_through(kType, f.pieces(), c.piece, {}, c.options);
    // Success leaves error empty, which value_or turns into the "" used in the table, so one
    // comparison covers both outcomes.
    EXPECT_EQ(got.error.value_or(""), c.want);
  }
}

}  // namespace
}  // namespace zorvik::http
