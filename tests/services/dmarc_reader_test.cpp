// The DMARC aggregate report reader: attachment forms, hostile inputs and
// the feedback document's fields.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "services/mail/dmarc_reports.h"
#include "support/dmarc_samples.h"

namespace zorvik::services {
namespace {

using testing::gzipOf;
using testing::kReport;
using testing::zipOf;

// Success comes back as the text "<ok>", so a call that unexpectedly succeeds shows up as a plain
// string mismatch and error() is read only when there is one.
std::string errorOf(const Result<std::string>& r) { return r ? "<ok>" : r.error().message(); }

TEST(DMARCReader, EveryFormGivesTheSameReport) {
  // The same report bare, gzipped and zipped. In the zip it is the second entry, inside a
  // directory and with an upper-case extension, so the reader must pick the entry by its
  // extension, ignoring case, and not simply take the first one.
  const std::string forms[] = {
      kReport,
      gzipOf(kReport),
      zipOf({{"readme.txt", "not the report"}, {"reports/2025/REPORT.XML", kReport}}),
  };
  for (const auto& bytes : forms) {
    auto xml = DecompressDMARCAttachment(bytes);
    // Both steps stop the test on failure, because the result is dereferenced right after.
    ASSERT_TRUE(xml) << xml.error().message();
    auto r = ParseDMARCReport(*xml);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->OrgName, "google.com");
    EXPECT_EQ(r->OrgEmail, "noreply-dmarc-support@google.com");
    EXPECT_EQ(r->ReportID, "1234567890");
    EXPECT_EQ(r->Domain, "shop.example");
    EXPECT_EQ(r->PolicyP, "reject");
    EXPECT_EQ(r->DateBegin, 1765670400);
    // The period is one whole day with an inclusive end: 1765670400 + 86399 = 1765756799.
    EXPECT_EQ(r->DateEnd, 1765756799);
    ASSERT_EQ(r->Records.size(), 2u);
    const auto& a = r->Records[0];
    EXPECT_EQ(a.SourceIP, "203.0.113.5");
    EXPECT_EQ(a.Count, 3);
    EXPECT_EQ(a.Disposition, "none");
    EXPECT_EQ(a.DKIMResult, "pass");
    EXPECT_EQ(a.SPFResult, "fail");
    EXPECT_EQ(a.HeaderFrom, "shop.example");
    EXPECT_EQ(a.DKIMDomain, "shop.example");
    EXPECT_EQ(a.SPFDomain, "bounce.shop.example");
    // The second record's domains read as empty, so nothing of the first record may carry over
    // into it.
    EXPECT_EQ(r->Records[1].DKIMDomain, "");
    EXPECT_EQ(r->Records[1].SPFDomain, "");
  }
}

TEST(DMARCReader, AttachmentsThatAreNoReport) {
  const struct {
    std::string bytes;
    // An empty string means that the loop checks only for failure; those two inputs get a prefix
    // check after the loop. The magic in the messages is the first two bytes in hex: "%P" gives
    // 2550, and a space before "<" gives 203c. So a byte order mark or a leading blank already
    // keeps bare XML from being recognized.
    std::string error;
  } cases[] = {
      {"abc", "attachment too small (3 bytes)"},
      {"%PDF-1.7 ...", "unrecognized attachment format (magic 2550)"},
      {"\xef\xbb\xbf<feedback/>", "unrecognized attachment format (magic efbb)"},
      {" <feedback/>", "unrecognized attachment format (magic 203c)"},
      {zipOf({{"a.txt", "x"}, {"b.csv", "y"}}), "zip contains no .xml entry"},
      {"PK\x03\x04garbage that is no archive", ""},
      {std::string("\x1f\x8b\x08\x00garbage", 11), ""},
      {gzipOf(kReport).substr(0, 40), "gzip: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = DecompressDMARCAttachment(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(errorOf(DecompressDMARCAttachment("PK\x03\x04garbage that is no archive"))
                  .starts_with("zip "));
  // The explicit length 11 (4 header bytes and 7 of "garbage") is needed because the fourth byte
  // is NUL. Built from the bare literal, the string would end after 3 bytes and fail as too small
  // without reaching the gzip code.
  EXPECT_TRUE(errorOf(DecompressDMARCAttachment(std::string("\x1f\x8b\x08\x00garbage", 11)))
                  .starts_with("gzip"));
}

TEST(DMARCReader, SizeIsCappedWhileUnpacking) {
  // 64 MiB of the same byte packs into a few tens of KiB.
  const std::string bomb_xml = "<feedback>" + std::string(64u << 20, ' ') + "</feedback>";
  const std::string gz = gzipOf(bomb_xml);
  const std::string zip = zipOf({{"report.xml", bomb_xml}});
  // With both packed forms under 1 MiB, the refusal below can only come from the unpacked size.
  ASSERT_LT(gz.size(), 1u << 20);
  ASSERT_LT(zip.size(), 1u << 20);
  for (const std::string& bytes : {gz, zip}) {
    auto r = DecompressDMARCAttachment(bytes);
    ASSERT_FALSE(r);
    // 33554432 is 32 MiB, the cap when the caller passes none; the document unpacks to a little
    // over twice that.
    EXPECT_EQ(r.error().message(), "attachment unpacks to more than 33554432 bytes");
  }
  // The cap is the caller's; exactly at it passes, one byte more does not.
  const std::string xml = "<feedback>" + std::string(100, 'x') + "</feedback>";
  // The text is 10 + 100 + 11 = 121 bytes, so a cap of 121 passes and 120 fails. The bare form is
  // in the list too: the cap holds even where nothing is unpacked.
  for (const std::string& bytes : {xml, gzipOf(xml), zipOf({{"r.xml", xml}})}) {
    EXPECT_TRUE(DecompressDMARCAttachment(bytes, xml.size()));
    EXPECT_EQ(errorOf(DecompressDMARCAttachment(bytes, xml.size() - 1)),
              "attachment unpacks to more than " + std::to_string(xml.size() - 1) + " bytes");
  }
  // Two gzip members read as one stream.
  auto two = DecompressDMARCAttachment(gzipOf("<feedback>") + gzipOf("</feedback>"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, "<feedback></feedback>");
}

TEST(DMARCReader, EntitiesAreNeverExpanded) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE feedback [\n<!ENTITY lol \"lol\">\n";
  // Each level refers ten times to the one below, the first to the unnumbered lol. Expanded, lol9
  // would be 10^9 copies of "lol", about 3 GB.
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    doc += "\">\n";
  }
  // An external entity naming a local file joins the nested ones; the two are used in separate
  // fields so that each can be checked alone.
  doc += "<!ENTITY ext SYSTEM \"file:///etc/passwd\">\n]>\n"
         "<feedback><report_metadata><org_name>&lol9;</org_name><email>&ext;</email>"
         "<report_id>r1</report_id></report_metadata>"
         "<policy_published><domain>a.example</domain></policy_published></feedback>";
  auto r = ParseDMARCReport(doc);
  ASSERT_TRUE(r) << r.error().message();
  // A reference to a declared entity stays in the field as literal text, and the rest of the
  // document still parses.
  EXPECT_EQ(r->OrgName, "&lol9;");
  EXPECT_EQ(r->OrgEmail, "&ext;");
  EXPECT_EQ(r->ReportID, "r1");
}

TEST(DMARCReader, ShapeIsCappedBeforeAnyTreeIsBuilt) {
  // A start that the parser accepts once the root is closed, so a case fails only through what it
  // adds. It already holds five elements, the root included, and leaves feedback open for each
  // case to close.
  const std::string head =
      "<feedback><report_metadata><report_id>r1</report_id></report_metadata>"
      "<policy_published><domain>a.example</domain></policy_published>";
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The depth here excludes the root: nested(32) reaches level 33 and is refused, nested(31)
  // reaches exactly 32 and passes.
  auto nested = [&](size_t depth) {
    return repeat("<a>", depth) + repeat("</a>", depth);
  };
  const struct {
    // The element case needs no + 1, since the head's own elements push it over the limit. The
    // disguised tags hold a quoted ">" that must not end the tag, and they are never closed, so
    // the depth error has to come before any complaint about missing end tags.
    std::string name, xml, error;  // error empty: read
  } cases[] = {
      {"tiny elements", head + repeat("<x/>", kDMARCMaxElements) + "</feedback>",
       "report holds more than 2000000 elements"},
      {"records", head + repeat("<record/>", kDMARCMaxRecords + 1) + "</feedback>",
       "report holds more than 100000 records"},
      {"prefixed records", head + repeat("<d:record/>", kDMARCMaxRecords + 1) + "</feedback>",
       "report holds more than 100000 records"},
      {"nesting", head + nested(kDMARCMaxDepth) + "</feedback>",
       "report nests deeper than 32 elements"},
      {"nesting in attributes' disguise",
       head + repeat("<a t='>'>", kDMARCMaxDepth) + "</feedback>",
       "report nests deeper than 32 elements"},
      {"nesting 10,000 levels", head + nested(10000) + "</feedback>",
       "report nests deeper than 32 elements"},
      {"deepest allowed", head + nested(kDMARCMaxDepth - 1) + "</feedback>", ""},
      {"records allowed", head + repeat("<record/>", 1000) + "</feedback>", ""},
      {"tags in comments and CDATA count not",
       head + "<!--" + repeat("<a>", 100) + "--><x><![CDATA[" + repeat("<a>", 100) +
           "]]></x><?pi <a><a><a> ?></feedback>",
       ""},
      {"a DOCTYPE's subset counts not",
       "<?xml version=\"1.0\"?><!DOCTYPE feedback [<!ENTITY a \"<a><a><a>\">" +
           repeat("<!ELEMENT x ANY>", 100) + "]>" + head + "</feedback>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDMARCReport(c.xml);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The ordinary report still reads whole.
  auto ordinary = ParseDMARCReport(zorvik::testing::kReport);
  ASSERT_TRUE(ordinary) << ordinary.error().message();
  EXPECT_EQ(ordinary->Records.size(), 2u);
}

TEST(DMARCReader, DocumentsThatAreNoAggregateReport) {
  const struct {
    std::string xml;
    // Only the start is compared, which leaves the decoder's own wording free. The cases with a
    // bad integer also lack a policy domain, yet must report the decode error, so decoding fails
    // before the check for domain and report id.
    std::string error_prefix;
  } cases[] = {
      {"<report><report_id>1</report_id></report>", "xml decode: "},
      {"<feedback><report_metadata><org_name>x</org_name></report_metadata></feedback>",
       "not a DMARC aggregate report (no policy domain / report id)"},
      {"<feedback><report_metadata><report_id>1</report_id>", "xml decode: "},
      {"<feedback><report_metadata><report_id>1</report_id></report_metadata>"
       "<record><row><count>abc</count></row></record></feedback>",
       "xml decode: "},
      {"<feedback><report_metadata><report_id>1</report_id><date_range><begin>x1</begin>"
       "</date_range></report_metadata></feedback>",
       "xml decode: "},
  };
  for (const auto& c : cases) {
    auto r = ParseDMARCReport(c.xml);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
  }
  // Empty integers read as 0; a prefixed root counts as feedback.
  auto r = ParseDMARCReport(
      "<d:feedback xmlns:d=\"urn:x\"><d:report_metadata><d:report_id>7</d:report_id>"
      "<d:date_range><d:begin> </d:begin></d:date_range></d:report_metadata>"
      "<d:record><d:row><d:count></d:count></d:row></d:record></d:feedback>");
  ASSERT_TRUE(r) << r.error().message();
  // This document has a report id but no policy domain and is still accepted; the refused case
  // above has neither.
  EXPECT_EQ(r->ReportID, "7");
  EXPECT_EQ(r->DateBegin, 0);
  ASSERT_EQ(r->Records.size(), 1u);
  EXPECT_EQ(r->Records[0].Count, 0);
}

}  // namespace
}  // namespace zorvik::services
