#pragma once
// The result of one statement: owns the PGresult, reads cells in text form.
//
// Reading rules, the same for every caller:
//   - get<T>(row, col) gives T's zero value for NULL ("" / 0 / false / the
//     zero time); use std::optional<T> to see NULL as nullopt.
//   - try_get<T> additionally reports an unknown column (by name or
//     position), a row out of range or text that is not a T ("abc" read as
//     int64) as an error.
//   - get<T> reads by position only, a cell that the statement next to it
//     selects: reading one that the result lacks is a mistake of the code,
//     and a debug build stops there (text that is no T reads as the zero
//     value). A column looked up by name can be missing, so that read is
//     try_get, whose error the caller sees.
//   - Time reads timestamptz (any offset), timestamp (taken as UTC) and date.
// Supported T: std::string, bool, the integer types, double, float, Time and
// std::optional of each.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

struct pg_result;

namespace zorvik::db {

// Cell parsers behind get<T>; public so that the record mapping can reuse
// them on text from other sources.
namespace parse {
Result<bool> boolean(std::string_view s);
Result<int64_t> int64(std::string_view s);
Result<uint64_t> uint64(std::string_view s);
Result<double> float64(std::string_view s);
// "2026-01-02 03:04:05.123456+00", "…+05:30", "…" (no offset: UTC),
// "2026-01-02"; a 'T' separator is accepted too.
Result<Time> time(std::string_view s);
}  // namespace parse

class Row;

class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);  // takes ownership
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows();

  int size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  int columns() const { return columns_; }
  std::string_view column_name(int col) const;
  // Exact (case-sensitive) name; -1 when absent.
  int column(std::string_view name) const;

  // Rows changed by INSERT/UPDATE/DELETE (and fetched by SELECT), from the
  // command tag; 0 for commands without a count.
  int64_t affected() const { return affected_; }
  // The command tag, e.g. "INSERT 0 1".
  std::string_view command() const;

  bool is_null(int row, int col) const;
  // Raw text of a cell ("" for NULL); valid while this Rows lives.
  std::string_view text(int row, int col) const;
  // Text and NULL-ness of a cell in one look ({"", true} for a missing one,
  // which stops a debug build): what every read of a record's row asks.
  struct Cell {
    std::string_view text;
    bool null = true;
  };
  Cell cell(int row, int col) const;

  template <class T>
  Result<T> try_get(int row, int col) const;
  template <class T>
  Result<T> try_get(int row, std::string_view name) const {
    int col = column(name);
    if (col < 0) return fail("column \"" + std::string(name) + "\" is not in the result");
    return try_get<T>(row, col);
  }
  template <class T>
  T get(int row, int col) const {
    auto v = try_get<T>(row, col);
    if (v) return *std::move(v);
    expect_cell(row, col);
    return T{};
  }

  Row operator[](int row) const;
  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  // The cheap test of every read; check_cell says why a cell is missing.
  bool has_cell(int row, int col) const {
    return col >= 0 && col < columns() && row >= 0 && row < rows_;
  }
  Status check_cell(int row, int col) const;
  // Debug builds: aborts with the cell's position when it does not exist.
  void expect_cell(int row, int col) const;

  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> res_;
  // Names are read from the result when asked: a streamed statement makes
  // one result a row, and copying its names each time would cost more
  // than the row.
  int columns_ = 0;
  int rows_ = 0;
  int64_t affected_ = 0;
};

// One row of a Rows; valid while the Rows lives.
class Row {
 public:
  Row(const Rows* rows, int index) : rows_(rows), index_(index) {}
  int index() const { return index_; }
  template <class T>
  T get(int col) const {
    return rows_->get<T>(index_, col);
  }
  template <class T>
  Result<T> try_get(std::string_view name) const {
    return rows_->try_get<T>(index_, name);
  }

 private:
  const Rows* rows_;
  int index_;
};

class Rows::Iterator {
 public:
  Iterator(const Rows* rows, int index) : rows_(rows), index_(index) {}
  Row operator*() const { return Row(rows_, index_); }
  Iterator& operator++() {
    ++index_;
    return *this;
  }
  bool operator==(const Iterator& o) const { return index_ == o.index_; }

 private:
  const Rows* rows_;
  int index_;
};

inline Row Rows::operator[](int row) const { return Row(this, row); }
inline Rows::Iterator Rows::begin() const { return Iterator(this, 0); }
inline Rows::Iterator Rows::end() const { return Iterator(this, rows_); }

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool always_false = false;
}  // namespace detail

template <class T>
Result<T> Rows::try_get(int row, int col) const {
  if (!has_cell(row, col)) return fail(check_cell(row, col).error());
  const Cell c = cell(row, col);
  if constexpr (detail::is_optional<T>::value) {
    if (c.null) return T{};
    auto v = try_get<typename T::value_type>(row, col);
    if (!v) return fail(v.error());
    return T(*std::move(v));
  } else {
    if (c.null) return T{};
    const std::string_view s = c.text;
    auto bad = [&](const Error& e) {
      return fail("column \"" + std::string(column_name(col)) + "\": " + e.message());
    };
    if constexpr (std::same_as<T, std::string>) {
      return std::string(s);
    } else if constexpr (std::same_as<T, bool>) {
      auto v = parse::boolean(s);
      if (!v) return bad(v.error());
      return *v;
    } else if constexpr (std::signed_integral<T>) {
      auto v = parse::int64(s);
      if (!v) return bad(v.error());
      if (*v < int64_t(std::numeric_limits<T>::min()) ||
          *v > int64_t(std::numeric_limits<T>::max()))
        return bad(Error("value " + std::string(s) + " out of range"));
      return T(*v);
    } else if constexpr (std::unsigned_integral<T>) {
      auto v = parse::uint64(s);
      if (!v) return bad(v.error());
      if (*v > uint64_t(std::numeric_limits<T>::max()))
        return bad(Error("value " + std::string(s) + " out of range"));
      return T(*v);
    } else if constexpr (std::floating_point<T>) {
      auto v = parse::float64(s);
      if (!v) return bad(v.error());
      return T(*v);
    } else if constexpr (std::same_as<T, Time>) {
      auto v = parse::time(s);
      if (!v) return bad(v.error());
      return *v;
    } else {
      static_assert(detail::always_false<T>, "Rows::get: unsupported type");
    }
  }
}

}  // namespace zorvik::db
