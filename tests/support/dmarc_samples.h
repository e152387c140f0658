/*
 * Packs bytes into a complete gzip or ZIP image in memory, and derives variants of one fixed
 * report by text substitution. The helpers combine freely: what reportWith returns can go to
 * gzipOf, or into zipOf as the body of an entry. Checked zlib and libarchive calls report through
 * EXPECT_EQ, so a failure marks the test but the helper still returns a string.
 */
#pragma once
// DMARC aggregate reports for tests: one feedback document and the gzip
// and ZIP forms that reporters mail.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::testing {

// google.com's report 1234567890 about shop.example: two records, counts 3
// (DKIM "PASS", SPF fail) and 5 (both fail).
inline const std::string kReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<feedback xmlns="urn:ietf:params:xml:ns:dmarc-2.0">
  <report_metadata>
    <org_name> google.com </org_name>
    <email>noreply-dmarc-support@google.com</email>
    <report_id> 1234567890 </report_id>
    <date_range><begin> 1765670400 </begin><end>1765756799</end></date_range>
  </report_metadata>
  <policy_published><domain> Shop.Example </domain><adkim>r</adkim><p>reject</p><sp>none</sp><pct>100</pct></policy_published>
  <record>
    <row><source_ip> 203.0.113.5 </source_ip><count>3</count>
      <policy_evaluated><disposition>None</disposition><dkim>PASS</dkim><spf>fail</spf></policy_evaluated></row>
    <identifiers><header_from> Shop.Example </header_from></identifiers>
    <auth_results><spf><domain>bounce.shop.example</domain><result>fail</result></spf>
      <dkim><domain>Shop.Example</domain><result>pass</result></dkim>
      <dkim><domain>other.example</domain><result>fail</result></dkim></auth_results>
  </record>
  <record>
    <row><source_ip>198.51.100.2</source_ip><count>5</count>
      <policy_evaluated><disposition>reject</disposition><dkim>fail</dkim><spf>fail</spf></policy_evaluated></row>
    <identifiers><header_from>shop.example</header_from></identifiers>
    <auth_results></auth_results>
  </record>
</feedback>
)";

inline std::string gzipOf(std::string_view data) {
  z_stream z{};
  // A window of 15 bits plus 16 makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The single deflate call below must finish the stream, so the buffer has to hold the worst case
  // from the start.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The memory writer cannot grow this buffer, so the whole archive must fit in 1 MiB.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& [name, body] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // Set before the header is written, because libarchive accepts no more data for an entry than
    // its declared size.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, body.data(), body.size()), static_cast<la_ssize_t>(body.size()));
    archive_entry_free(e);
  }
  // Closing writes the ZIP central directory and brings used to its final value, so the resize has
  // to come after it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The report under another id and organisation.
inline std::string reportWith(std::string_view org, std::string_view id) {
  std::string r = kReport;
  // The surrounding spaces make this match the org_name element and not the email address. They
  // count in the 12 characters replaced, so the new value stands without padding.
  r.replace(r.find(" google.com "), 12, std::string(org));
  r.replace(r.find(" 1234567890 "), 12, std::string(id));
  return r;
}

}  // namespace zorvik::testing
