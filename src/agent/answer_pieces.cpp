/*
 * Decodes a JSON answer as its pieces arrive, without holding the whole of it. Either one text
 * member of data is copied into the caller's string, or the items of a data list go one by one to
 * a callback. Walk feeds the pieces to a boost::json basic_parser, whose events Handler sorts by
 * nesting depth. To stop, Handler records the reason and sets an error code; Walk then turns that
 * reason into the returned Status.
 */
#include "agent/answer_pieces.h"

#include <boost/json/basic_parser_impl.hpp>

#include <memory>
#include <optional>

#include "base/text.h"
#include "json/json.h"

namespace zorvik::agent {

namespace {

namespace bj = boost::json;
using ec_t = boost::system::error_code;

// The events of one answer. Levels: 1 the answer object, 2 inside data,
// 3 and below inside one list item. Values at other places are skipped:
// only their nesting is followed.
struct Handler {
  // basic_parser requires these four limits of its handler. They are set as high as possible, so
  // the limit that counts is max below.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Want { kText, kList } want = Want::kText;
  std::string member;
  // Bytes of text for kText, number of items for kList.
  size_t max = 0;
  // Not owned: the caller's string must outlive the decoder.
  std::string* text = nullptr;
  std::function<Status(std::string_view)> take;

  int depth = 0;
  // For an unwanted member of the answer, skip_to is 1 while depth goes to 2 and beyond; the close
  // that brings depth back to 1 ends the skipping. -1 means nothing is being skipped.
  int skip_to = -1;         // skipping until depth falls back to this
  bool data_key = false;    // the member of the answer being read is data
  bool member_key = false;  // the member of data being read is the wanted one
  // Kept apart from failure, so that Walk can return kErrAnswerTooLarge for it.
  bool too_large = false;
  std::optional<Error> failure;

  // A list item being written out again, for the caller's binder.
  bool capturing = false;
  std::string item;
  std::optional<json::Writer> writer;
  size_t items = 0;
  // The parser may deliver a token in several pieces, so they are gathered here and cleared once
  // the token is complete.
  std::string part;  // key, string or number pieces so far

  bool skipping() const { return skip_to >= 0; }
  bool refuse(ec_t& ec, std::string why) {
    failure = Error(std::move(why));
    // The code only makes the parser stop; Walk reports failure and not this value.
    ec = bj::error::syntax;
    return false;
  }
  bool over(ec_t& ec) {
    too_large = true;
    ec = bj::error::syntax;
    return false;
  }

  bool open(bool is_object, ec_t& ec) {
    if (skipping()) {
      ++depth;
      return true;
    }
    // Inside an item the caller judges the content, so everything is copied and the depth rules
    // below do not apply.
    if (capturing) {
      is_object ? writer->begin_object() : writer->begin_array();
      ++depth;
      return true;
    }
    // depth is still the level that contains the new value; it is raised after the switch.
    switch (depth) {
      case 0:
        if (!is_object) return refuse(ec, "the answer is not a JSON object");
        break;
      case 1:
        if (!data_key) {
          skip_to = depth;
        } else if (want == Want::kText) {
          if (!is_object) return refuse(ec, "data is not an object");
        } else {
          if (is_object) return refuse(ec, "data is not a list");
        }
        break;
      default:  // 2: a member of data, or a list item
        if (want == Want::kText) {
          if (member_key) return refuse(ec, "data." + member + " is not a text");
          skip_to = depth;
        } else {
          if (!is_object) return refuse(ec, "a list item is not an object");
          // Checked before the item is read: with max 2, the third item ends the decode after two
          // were already passed to take.
          if (items == max) return over(ec);
          item.clear();
          writer.emplace(item);
          writer->begin_object();
          capturing = true;
        }
        break;
    }
    ++depth;
    return true;
  }

  bool close(bool is_object, ec_t& ec) {
    // Lowered first, so that it can be compared with the level noted at the opening.
    --depth;
    if (skipping()) {
      if (depth == skip_to) skip_to = -1;
      return true;
    }
    if (capturing) {
      is_object ? writer->end_object() : writer->end_array();
      // Only the item itself closes back to 2. For {"a":[1]}, the array goes from 4 to 3 and stays
      // part of the item; the object goes from 3 to 2 and completes it.
      if (depth > 2) return true;
      capturing = false;
      ++items;
      // The view refers to item, which the next object in the list overwrites, so take must copy
      // what it wants to keep.
      if (auto st = take(item); !st) {
        failure = st.error();
        ec = bj::error::syntax;
        return false;
      }
    }
    return true;
  }

  // A scalar at the current depth.
  bool scalar(ec_t& ec, bool is_null, bool is_string) {
    if (skipping()) return true;
    switch (depth) {
      case 0:
        return refuse(ec, "the answer is not a JSON object");
      case 1:
        // A null data is accepted in both modes and leaves the text empty or the list without
        // items.
        if (data_key && !is_null)
          return refuse(ec, want == Want::kText ? "data is not an object" : "data is not a list");
        return true;
      default:
        if (want == Want::kText) {
          if (!member_key) return true;
          if (is_null) text->clear();
          if (!is_null && !is_string) return refuse(ec, "data." + member + " is not a text");
          return true;
        }
        if (!is_null) return refuse(ec, "a list item is not an object");
        if (items == max) return over(ec);
        ++items;
        // A null item reaches the callback as the text "null" and counts towards max like an
        // object.
        if (auto st = take("null"); !st) {
          failure = st.error();
          ec = bj::error::syntax;
          return false;
        }
        return true;
    }
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, ec_t& ec) { return close(false, ec); }
  bool on_object_begin(ec_t& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, ec_t& ec) { return close(true, ec); }

  bool on_key_part(bj::string_view s, std::size_t, ec_t&) {
    if (!skipping()) part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, ec_t& ec) {
    // on_key brings the last piece of the key, so it is added to part before the key is compared
    // or written.
    on_key_part(s, n, ec);
    if (skipping()) return true;
    if (capturing) {
      writer->key(part);
    } else if (depth == 1) {
      // The case of this name is ignored, while the member inside data must match exactly.
      data_key = text::iequals_ascii(part, "data");
    } else if (depth == 2) {
      member_key = part == member;
      // The last of two equal members counts, as in a whole decode.
      if (member_key && want == Want::kText) text->clear();
    }
    part.clear();
    return true;
  }

  // The wanted text goes straight to its place, checked as it grows.
  bool wanted_text() const {
    return !skipping() && !capturing && want == Want::kText && depth == 2 && member_key;
  }
  bool on_string_part(bj::string_view s, std::size_t, ec_t& ec) {
    if (wanted_text()) {
      // Tested before appending, so the caller's string never grows beyond max; a text of exactly
      // max bytes passes.
      if (text->size() + s.size() > max) return over(ec);
      text->append(s.data(), s.size());
    } else if (capturing) {
      part.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(bj::string_view s, std::size_t n, ec_t& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (capturing) {
      writer->string(part);
      part.clear();
      return true;
    }
    // A wanted text is already in place by now. This call is for the type rules, such as refusing
    // a string where data or a list item should be.
    return scalar(ec, false, true);
  }
  bool on_number_part(bj::string_view s, ec_t&) {
    if (capturing) part.append(s.data(), s.size());
    return true;
  }
  bool number(bj::string_view s, ec_t& ec) {
    if (!capturing) return scalar(ec, false, false);
    part.append(s.data(), s.size());
    // The digits are copied as they came, so a large or long number is not rounded through a
    // double.
    writer->raw(part);
    part.clear();
    return true;
  }
  bool on_int64(int64_t, bj::string_view s, ec_t& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, bj::string_view s, ec_t& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, ec_t& ec) { return number(s, ec); }
  bool on_bool(bool v, ec_t& ec) {
    if (!capturing) return scalar(ec, false, false);
    writer->boolean(v);
    return true;
  }
  bool on_null(ec_t& ec) {
    if (!capturing) return scalar(ec, true, false);
    writer->null();
    return true;
  }
  bool on_comment_part(bj::string_view, ec_t&) { return true; }
  bool on_comment(bj::string_view, ec_t&) { return true; }
};

// The parser keeps its state between calls, so an answer may be cut at any byte, even inside a
// string.
class Walk {
 public:
  explicit Walk(Handler h) : parser_(bj::parse_options{}, std::move(h)) {}

  Status feed(std::string_view piece, bool end) {
    ec_t ec;
    while (!piece.empty()) {
      // Once the answer is complete, only white space may follow, in this piece or a later one.
      if (parser_.done()) {
        if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos)
          return fail("data after the answer object");
        break;
      }
      // The parser may use less than the whole piece when the answer ends inside it; the rest
      // comes round to the check above.
      const size_t used = parser_.write_some(true, piece.data(), piece.size(), ec);
      if (ec) return failed(ec);
      piece.remove_prefix(used);
    }
    if (end && !parser_.done()) {
      // An empty write that announces the end makes the parser report an answer that was cut
      // short.
      parser_.write_some(false, nullptr, 0, ec);
      if (ec) return failed(ec);
    }
    return {};
  }

 private:
  Status failed(const ec_t& ec) {
    // The handler's own reason goes first, because the parser's code would only say that the
    // syntax is wrong.
    const Handler& h = parser_.handler();
    if (h.too_large) return fail(Error::of(kErrAnswerTooLarge));
    if (h.failure) return fail(*h.failure);
    return fail(ec.message());
  }

  bj::basic_parser<Handler> parser_;
};

PieceDecoder decoderOf(Handler h) {
  // Copies of the returned function share this one Walk and its position, so a decoder serves a
  // single answer.
  auto walk = std::make_shared<Walk>(std::move(h));
  return [walk](std::string_view piece, bool end) { return walk->feed(piece, end); };
}

}  // namespace

PieceDecoder textInData(std::string_view member, size_t max_bytes, std::string& out) {
  // Cleared at once, so an answer without the member leaves an empty text and not the previous
  // content.
  out.clear();
  Handler h;
  h.want = Handler::Want::kText;
  h.member = std::string(member);
  h.max = max_bytes;
  h.text = &out;
  return decoderOf(std::move(h));
}

// take runs while the answer is still arriving. Items it has accepted are not taken back if a
// later piece turns out to be broken.
PieceDecoder listInData(size_t max_items, std::function<Status(std::string_view item)> take) {
  Handler h;
  h.want = Handler::Want::kList;
  h.max = max_items;
  h.take = std::move(take);
  return decoderOf(std::move(h));
}

}  // namespace zorvik::agent
