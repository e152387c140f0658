#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::http {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

TEST(Multipart, PartsFilesAndValues) {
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
  EXPECT_FALSE(form->value("logo"));
  const FormPart* f = form->file("logo");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "C:\\x\\brand \"1\".png");
  EXPECT_EQ(f->content_type, "image/png");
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
  auto form = ParseMultipartForm("Multipart/Form-Data; Boundary=\"b\"", body);
  ASSERT_TRUE(form) << form.error().message();
  ASSERT_EQ(form->parts.size(), 1u);
  ASSERT_NE(form->file("empty"), nullptr);
  EXPECT_EQ(form->file("empty")->body, "");
  EXPECT_EQ(form->file("logo"), nullptr);
}

TEST(Multipart, Refusals) {
  const std::string part = "Content-Disposition: form-data; name=\"logo\"; filename=\"a.png\"\r\n\r\nA\r\n";
  const struct {
    std::string type, body;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " | " + c.body);
    EXPECT_FALSE(ParseMultipartForm(c.type, c.body));
  }
}

TEST(Multipart, MediaTypeParameters) {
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
    EXPECT_EQ(MediaTypeParam(c.header, c.param), c.want);
  }
  EXPECT_EQ(MediaType(" Multipart/Form-Data ; boundary=x"), "multipart/form-data");
}

}  // namespace
}  // namespace zorvik::http
