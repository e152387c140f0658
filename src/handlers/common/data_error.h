#pragma once
// The envelope that carries data and an error text at once: the reads that
// show a fallback value (an empty list, a switch that reads "off") while
// telling why the agent gave none.

#include <boost/describe.hpp>

#include <string>
#include <string_view>

#include "http/context.h"

namespace zorvik::handlers {

template <class T>
struct DataWithError {
  T data{};
  std::string error;
  std::string message;
  BOOST_DESCRIBE_CLASS(DataWithError, (), (data, error, message), (), ())
};

// {"error": text} alone, for the routes whose error answers carry nothing else.
struct ErrorOnly {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorOnly, (), (error))

template <class T>
void respond_with_error(http::Context& c, int status, const T& data, std::string_view error,
                        std::string_view message = "") {
  c.json(status, DataWithError<T>{data, std::string(error), std::string(message)});
}

}  // namespace zorvik::handlers
