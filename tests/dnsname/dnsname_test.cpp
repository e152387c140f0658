#include "dnsname/dnsname.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvik::dnsname {
namespace {

struct Case {
  std::string in;
  std::string want;
};

const std::string kLongUnicodeLabel = [] {
  std::string s;
  for (int i = 0; i < 70; ++i) s += "ü";
  return s;
}();
const std::string kLongPunycodeLabel = "xn--td" + std::string(70, 'a');

TEST(ToASCII, ConvertsAndLowerCases) {
  const Case cases[] = {
      {"Bücher.Example.", "xn--bcher-kva.example"},
      {"Bücher.Example", "xn--bcher-kva.example"},
      {"  Example.COM  ", "example.com"},
      {"Example.com.", "example.com"},
      {"XN--BCHER-KVA.EXAMPLE", "xn--bcher-kva.example"},
      {"127.0.0.1", "127.0.0.1"},
      {"*.Example.com", "*.example.com"},  // wildcard: "*" breaks STD3, kept as typed
      // non-transitional: sharp s, final sigma and joiners stay
      {"faß.de", "xn--fa-hia.de"},
      {"Straße.de", "xn--strae-oqa.de"},
      {"ς.example", "xn--3xa.example"},
      {"Σ.example", "xn--4xa.example"},
      {"क्\u200d.in", "xn--11b6iy14e.in"},  // ZWJ after a virama passes the joiner check
      // full stops that the mapping turns into "."
      {"bücher\u3002example", "xn--bcher-kva.example"},
      {"bücher\uff0eexample", "xn--bcher-kva.example"},
      {"bücher\uff61example", "xn--bcher-kva.example"},
      {"\uff22\u00fc\uff43\uff48\uff45\uff52.de", "xn--bcher-kva.de"},  // full-width letters
      // right-to-left label that keeps the Bidi rule
      {"שלום.example", "xn--9dbne9b.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToASCII(c.in), c.want) << "input: [" << c.in << "]";
}

TEST(ToASCII, TrailingDotAndWhiteSpace) {
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"   ", ""},
      {" . ", "."},
      {"\u3000\u00a0", ""},
      {"\u3000Bücher.de\u00a0", "xn--bcher-kva.de"},
      // the dot is dropped only when it is the very last character
      {"example.com. ", "example.com."},
      {"Example.com..", "example.com."},
      {"Bücher.de\u3002", "xn--bcher-kva.de."},
      {"\texample.com.\n", "example.com."},
  };
  for (const auto& c : cases) EXPECT_EQ(ToASCII(c.in), c.want) << "input: [" << c.in << "]";
}

TEST(ToASCII, NoLengthLimitsAndEmptyLabelsKept) {
  std::string many;
  for (int i = 0; i < 60; ++i) many += "Label" + std::to_string(i) + ".";
  many += "example";
  std::string many_lower = many;
  for (auto& ch : many_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {std::string(100, 'A') + ".com", std::string(100, 'a') + ".com"},
      {kLongUnicodeLabel + ".de", kLongPunycodeLabel + ".de"},
      {many, many_lower},  // well over 253 bytes
      {"a..Bücher.com", "a..xn--bcher-kva.com"},
      {".Bücher.com", ".xn--bcher-kva.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToASCII(c.in), c.want) << "input: [" << c.in << "]";
}

// A name that fails conversion comes back trimmed and lower-cased, with its
// Unicode letters neither mapped nor encoded.
TEST(ToASCII, FailureFallsBackToLowerCasedInput) {
  const Case cases[] = {
      {"_dmarc.Example.com", "_dmarc.example.com"},
      {"_dmarc.Bücher.com", "_dmarc.bücher.com"},
      {" Bü Cher.DE ", "bü cher.de"},
      {"-Bücher.com", "-bücher.com"},
      {"Bücher-.com", "bücher-.com"},
      {"AB--Ü.com", "ab--ü.com"},                   // hyphens in positions 3 and 4
      {"A\u200dB.com", "a\u200db.com"},             // joiner without a virama before it
      {"\u05d0A.example", "\u05d0a.example"},       // Bidi: a Latin letter in a Hebrew label
      {"xn--a-zhc.Example", "xn--a-zhc.example"},   // the same, already in Punycode
      {"xn--bcher-kva9.Bücher", "xn--bcher-kva9.bücher"},  // Punycode that does not decode
      {"XN--.Example", "xn--.example"},
      {"ΣΑΣ_.GR", "σασ_.gr"},                       // simple lower case, no final-sigma rule
      {"İ_x", "i_x"},                                // simple mapping of dotted capital I
      {"Bad\xff_Byte.COM", "bad\xff_byte.com"},      // bytes that are not UTF-8 are kept
  };
  for (const auto& c : cases) EXPECT_EQ(ToASCII(c.in), c.want) << "input: [" << c.in << "]";
}

TEST(ToASCIISlice, KeepsAbsenceLengthAndOrder) {
  EXPECT_EQ(ToASCIISlice(std::nullopt), std::nullopt);
  auto empty = ToASCIISlice(std::vector<std::string>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto got = ToASCIISlice(std::vector<std::string>{"Bücher.Example.", " A.com ", "_x.Y", "", "a.com"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"xn--bcher-kva.example", "a.com", "_x.y", "", "a.com"}));
}

TEST(ToUnicode, DecodesAndMaps) {
  const Case cases[] = {
      {"xn--bcher-kva.example", "bücher.example"},
      {"XN--BCHER-KVA.EXAMPLE", "bücher.example"},
      {"xn--bcher-kva.example.", "bücher.example."},  // trailing dot kept
      {"Bücher.Example", "bücher.example"},
      {"Example.COM", "example.com"},
      {"xn--fa-hia.de", "faß.de"},
      {"xn--3xa.example", "ς.example"},
      {"bücher\u3002example", "bücher.example"},
      {kLongPunycodeLabel + ".de", kLongUnicodeLabel + ".de"},
      {"a..b", "a..b"},
      {"", ""},
      // the Bidi rule is not applied to names for display
      {"xn--a-zhc.example", "\u05d0a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUnicode(c.in), c.want) << "input: [" << c.in << "]";
}

TEST(ToUnicode, FailureReturnsInputUnchanged) {
  const std::string cases[] = {
      "xn--bcher-kva9.Example",  // Punycode that does not decode
      "xn--zzzzzzzzzzzzzzzzzzzz.com",
      "XN--.Example",
      " example.com",          // no trimming
      "_dmarc.Example.com",    // STD3
      "-Bücher.com",
      "A\u200dB.com",
      "Bad\xff.COM",
  };
  for (const auto& in : cases) EXPECT_EQ(ToUnicode(in), in) << "input: [" << in << "]";
}

TEST(DnsName, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 500; ++i) {
        if (ToASCII(" Bücher.Example.") != "xn--bcher-kva.example") ++wrong[t];
        if (ToUnicode("xn--bcher-kva.example") != "bücher.example") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace zorvik::dnsname
