#pragma once
// multipart/form-data bodies with one file part, produced while they are
// sent, so that an upload is never held in memory as a whole.

#include <string>
#include <string_view>

#include "agent/client.h"

namespace zorvik::agent {

// A source over bytes that outlive it.
BodySource bytesSource(std::string_view bytes);

class MultipartFile {
 public:
  // A fresh random boundary (60 hex digits) per body.
  MultipartFile(std::string_view field, std::string_view filename, BodySource content);
  MultipartFile(std::string_view field, std::string_view filename, BodySource content,
                std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" + boundary
  std::string contentType() const;
  // Pulls the part header, then the content, then the closing boundary.
  // Single use: the content source is consumed.
  BodySource source();

 private:
  std::string boundary_;
  std::string head_;
  std::string tail_;
  BodySource content_;
};

}  // namespace zorvik::agent
