/*
 * Reads a large JSON feed of package issues as a stream and keeps only the wanted source packages,
 * without ever building the whole document in memory. fetchDebTracker passes each piece of the
 * response body to TrackerFeedParser::feed, which drives a Boost.JSON basic_parser; its events
 * reach Handler, which tracks the nesting depth and fills the result from the inside out. The
 * first parse error is kept and returned by later calls. finish comes after the last piece and
 * only once, because it moves the result out.
 */
#include "handlers/security/tracker_feed.h"

#include <boost/json/basic_parser_impl.hpp>

#include <memory>
#include <optional>

#include "services/net/http_fetch.h"

namespace zorvik::handlers {

namespace {

namespace bj = boost::json;
using ec_t = boost::system::error_code;

// The events of the feed's parse. Levels: 1 the feed object (keys: source
// packages), 2 one source's issues, 3 one issue, 4 its releases, 5 one
// release. Values at other places, and all of an unwanted source, are
// skipped: only their nesting is followed.
struct Handler {
  // basic_parser requires these four limits of its handler; the largest size_t switches them off
  // in effect.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Borrowed from Impl, which sets it before the first piece is parsed.
  const std::set<std::string, std::less<>>* wanted = nullptr;
  TrackerFeed out;
  int depth = 0;       // containers open
  int skip_to = -1;    // skipping until depth falls back to this; -1: not skipping
  bool clean = false;  // between two members of the feed object
  bool complete = false;
  std::string error;   // a value of the wrong kind

  // The parser may deliver a key or string in several pieces, for example when it spans two calls
  // of feed.
  std::string part;  // key or string pieces so far
  // The last key read at each level. They stay set while the value is parsed, so that close can
  // store under them and errors can name the place.
  std::string source, issue, codename, field;
  std::map<std::string, trackerCVE> issues;  // of the wanted source being read
  trackerCVE cve;
  trackerRelease release;

  bool skipping() const { return skip_to >= 0; }
  // Setting ec stops the parser. The text kept in error is what Impl::why reports in place of the
  // generic syntax message.
  bool fail(ec_t& ec, std::string why) {
    error = std::move(why);
    ec = bj::error::syntax;
    return false;
  }
  // A scalar or a container begins at the current depth: is it wanted, and
  // of an accepted kind? Returns false to skip it.
  bool take(bool container, bool is_object, bool is_null, ec_t& ec, bool& ok) {
    // ok tells a refusal from a skip: false with ok still true means pass over the value, false
    // with ok false means ec is set and the event must return false.
    ok = true;
    if (skipping()) return false;
    switch (depth) {
      case 0:
        if (!is_object) ok = fail(ec, "feed is not a JSON object");
        return ok;
      case 1:
        // Tested before the kind, so an unwanted source may hold any value without failing the
        // feed.
        if (!wanted->contains(source)) return false;
        if (!is_object && !is_null) ok = fail(ec, "issues of " + source + " are not an object");
        return ok;
      case 2:
        if (!is_object && !is_null) ok = fail(ec, "issue " + issue + " is not an object");
        return ok;
      case 3:
        if (field == "description") {
          // Only containers are refused here; scalar turns down numbers and booleans, and null
          // leaves the text unset.
          if (container) ok = fail(ec, "description of " + issue + " is not a text");
          return ok;
        }
        if (field == "releases") {
          if (!is_object && !is_null) ok = fail(ec, "releases of " + issue + " are not an object");
          return ok;
        }
        return false;
      case 4:
        if (!is_object && !is_null) ok = fail(ec, "release " + codename + " is not an object");
        return ok;
      case 5:
        if (field == "status" || field == "urgency" || field == "nodsa" || field == "fixed_version") {
          if (container) ok = fail(ec, field + " of " + issue + " is not a text");
          return ok;
        }
        return false;
      default: return false;
    }
  }
  // A value that ends at the current depth (after a container closed, or a scalar).
  void value_done() {
    if (depth == 1) clean = true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) {
    complete = true;
    return true;
  }
  bool open(bool is_object, ec_t& ec) {
    bool ok = true;
    if (!take(true, is_object, false, ec, ok)) {
      if (!ok) return false;
      // Holds the depth outside the skipped container. An unwanted source starts at depth 1, so
      // skip_to is 1; its content runs at 2 and deeper, and skipping ends when its closing brace
      // brings depth back to 1.
      if (!skipping()) skip_to = depth;
    } else if (depth == 1) {
      // The depth is still that of the key, so 1 means a source's value begins. The reset is
      // needed because close moved the previous content away, which leaves it in an unspecified
      // state.
      issues.clear();
    } else if (depth == 2) {
      cve = {};
    } else if (depth == 4) {
      release = {};
    }
    ++depth;
    if (depth == 1) clean = true;
    return true;
  }
  bool close() {
    // Lowered first, so the numbers below mean the same levels as in open. A release goes into its
    // issue, the issue into issues and these into the result; a repeated key replaces the earlier
    // entry.
    --depth;
    if (skipping()) {
      if (depth == skip_to) skip_to = -1;
      value_done();
      return true;
    }
    if (depth == 1) out[source] = std::move(issues);
    if (depth == 2) issues[issue] = std::move(cve);
    if (depth == 4) cve.releases[codename] = std::move(release);
    value_done();
    return true;
  }
  bool on_array_begin(ec_t& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, ec_t&) { return close(); }
  bool on_object_begin(ec_t& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, ec_t&) { return close(); }

  bool on_key_part(bj::string_view s, std::size_t, ec_t&) {
    // From the first piece of a key until its value ends, the member is incomplete and finish must
    // not accept a cut here.
    if (depth == 1) clean = false;
    if (!skipping()) part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, ec_t& ec) {
    // on_key brings the last piece, which still has to be appended.
    on_key_part(s, n, ec);
    if (skipping()) return true;
    switch (depth) {
      case 1: source = std::move(part); break;
      case 2: issue = std::move(part); break;
      case 4: codename = std::move(part); break;
      default: field = std::move(part); break;
    }
    // A moved-from string has no specified content, so it is cleared before the next key or string
    // is appended.
    part.clear();
    return true;
  }
  bool scalar(ec_t& ec, bool is_null, const std::string* text) {
    bool ok = true;
    if (take(false, false, is_null, ec, ok)) {
      // take lets a number or boolean through only at the text fields, so this is where they are
      // refused.
      if (!is_null && !text) return fail(ec, field + " of " + issue + " is not a text");
      if (text) {
        if (depth == 3) cve.description = *text;
        if (depth == 5) {
          if (field == "status") release.status = *text;
          if (field == "urgency") release.urgency = *text;
          if (field == "nodsa") release.nodsa = *text;
          if (field == "fixed_version") release.fixed_version = *text;
        }
      } else if (depth == 1) {
        // A wanted source given as null thus appears in the result with no issues, while one
        // absent from the feed does not appear.
        out[source];  // null stands for no issues, an issue or a release without keys
      } else if (depth == 2) {
        issues[issue] = {};
      } else if (depth == 4) {
        cve.releases[codename] = {};
      }
    } else if (!ok) {
      return false;
    }
    value_done();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, ec_t&) {
    if (!skipping()) part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t n, ec_t& ec) {
    on_string_part(s, n, ec);
    std::string text = std::move(part);
    part.clear();
    return scalar(ec, false, &text);
  }
  bool on_number_part(bj::string_view, ec_t&) { return true; }
  bool on_int64(int64_t, bj::string_view, ec_t& ec) { return scalar(ec, false, nullptr); }
  bool on_uint64(uint64_t, bj::string_view, ec_t& ec) { return scalar(ec, false, nullptr); }
  bool on_double(double, bj::string_view, ec_t& ec) { return scalar(ec, false, nullptr); }
  bool on_bool(bool, ec_t& ec) { return scalar(ec, false, nullptr); }
  bool on_null(ec_t& ec) { return scalar(ec, true, nullptr); }
  bool on_comment_part(bj::string_view, ec_t&) { return true; }
  bool on_comment(bj::string_view, ec_t&) { return true; }
};

}  // namespace

struct TrackerFeedParser::Impl {
  explicit Impl(std::set<std::string, std::less<>> w) : wanted(std::move(w)), parser(bj::parse_options{}) {
    // The handler points at a member of Impl, so Impl must stay at its address; TrackerFeedParser
    // holds it through a unique_ptr.
    parser.handler().wanted = &wanted;
  }
  std::set<std::string, std::less<>> wanted;
  bj::basic_parser<Handler> parser;
  // Empty means no error so far. This works as a flag because why never returns an empty text.
  std::string failed;

  std::string why(const ec_t& ec) {
    const auto& h = parser.handler();
    return "invalid tracker JSON: " + (h.error.empty() ? ec.message() : h.error);
  }
};

TrackerFeedParser::TrackerFeedParser(std::set<std::string, std::less<>> wanted)
    : impl_(std::make_unique<Impl>(std::move(wanted))) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
TrackerFeedParser::~TrackerFeedParser() = default;

Status TrackerFeedParser::feed(std::string_view piece) {
  if (!impl_->failed.empty()) return fail(impl_->failed);
  if (impl_->parser.done()) {
    // Anything but white space after the feed object is an error.
    if (piece.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    impl_->failed = "invalid tracker JSON: data after the feed object";
    return fail(impl_->failed);
  }
  ec_t ec;
  const size_t used = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec) {
    impl_->failed = impl_->why(ec);
    return fail(impl_->failed);
  }
  // Unused bytes mean the parser stopped at the end of the document; the second call then finds
  // done() true and judges the rest.
  if (used < piece.size()) return feed(piece.substr(used));
  return {};
}

Result<TrackerFeed> TrackerFeedParser::finish() {
  if (!impl_->failed.empty()) return fail(impl_->failed);
  auto& h = impl_->parser.handler();
  if (!impl_->parser.done()) {
    ec_t ec;
    // Tells the parser that no more input follows, which completes the document or reports it as
    // incomplete.
    impl_->parser.write_some(false, nullptr, 0, ec);
    // Cut off between two members: what was read so far stands.
    if (ec && !(h.clean && h.depth == 1)) return fail(impl_->why(ec));
  }
  return std::move(h.out);
}

Result<TrackerFeed> fetchDebTracker(const CallContext& ctx, const services::OutboundEndpoint& feed,
                                    std::set<std::string, std::less<>> wanted) {
  TrackerFeedParser parser(std::move(wanted));
  int status = 0;
  Status parsed;
  // Only a 200 lets the body through; the code is kept for the error message below.
  services::StreamSink sink{.on_status = [&](int code) {
                              status = code;
                              return code == 200;
                            },
                            .on_piece = [&](std::string_view piece) {
                              parsed = parser.feed(piece);
                              return bool(parsed);
                            }};
  Status st = services::FetchStream(feed.base_url, ctx,
                                    {.https_only = true, .ca_file = feed.ca_file, .max_body = 0}, sink);
  // Checked first, since stopping the stream on a parse error may also make the fetch fail, and
  // the parser's reason says more. A wrong status comes next, then transport errors, so finish
  // sees only a transfer reported as successful.
  if (!parsed) return fail(parsed.error());
  if (status != 0 && status != 200) return fail("HTTP " + std::to_string(status));
  if (!st) return fail(st.error());
  return parser.finish();
}

}  // namespace zorvik::handlers
