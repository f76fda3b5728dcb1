// The columns of a picture's row that hold its PictureRecord, listed once for both stores.
// Each entry names its column and its member, and its kind says how the value travels
// between them. A store derives its column lists and placeholders from the table, finds
// each column of a result by its name, and handles the kinds in a std::visit with one case
// per kind (PictureColumnCases), so that a new kind does not compile until every store
// handles it. The other columns of a row (its id, times, state, change_seq and, in a
// shared library, its place) are each store's own.
//
// Constants and functions of values only; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <variant>

#include "library/library_types.h"

namespace marlowen {

// The kinds of column, each with its member.
struct TextColumn {  // text, as it is
  std::string PictureRecord::*member;
};
struct BytesColumn {  // opaque bytes: a BLOB in SQLite, a bytea in PostgreSQL
  std::string PictureRecord::*member;
};
struct IntegerColumn {
  int64_t PictureRecord::*member;
};
struct FingerprintColumn {  // as its hex text (Fingerprint::hex)
  Fingerprint PictureRecord::*member;
};
using PictureColumnKind = std::variant<TextColumn, BytesColumn, IntegerColumn, FingerprintColumn>;

struct PictureColumn {
  const char* name;  // the column's name in both stores' tables
  PictureColumnKind kind;
};

// In the order of the stores' column lists. A record's elsewhere_computer and
// elsewhere_folder are not among them: a shared library's store derives them from the
// row's place.
inline constexpr PictureColumn PICTURE_COLUMNS[] = {
    {"path", TextColumn{&PictureRecord::path}},
    {"fingerprint", FingerprintColumn{&PictureRecord::fingerprint}},
    {"confirmation", BytesColumn{&PictureRecord::confirmation}},
    {"width", IntegerColumn{&PictureRecord::width}},
    {"height", IntegerColumn{&PictureRecord::height}},
    {"png_bytes", IntegerColumn{&PictureRecord::png_bytes}},
    {"prompt", TextColumn{&PictureRecord::prompt}},
    {"tab", TextColumn{&PictureRecord::tab}},
    {"round", IntegerColumn{&PictureRecord::round}},
    {"source_url", TextColumn{&PictureRecord::source_url}},
};
inline constexpr size_t PICTURE_COLUMN_COUNT = std::size(PICTURE_COLUMNS);

// "path, fingerprint, …": the columns' names in the table's order, for a statement's
// column list. Never fails.
std::string picture_column_list();

// The numbered placeholders of the columns' values in the table's order, from `first` on,
// each after `marker`: "?3, ?4, …" in SQLite, "$3, $4, …" in PostgreSQL. Never fails.
std::string picture_column_placeholders(char marker, int first);

// Where each column of the table is in a result's rows, in the table's order, as
// `rows.column(name)` finds it (Statement, PgResult). Throws what column() throws, a
// LibraryError naming the column, when the result lacks one.
using PictureColumnPositions = std::array<int, PICTURE_COLUMN_COUNT>;
template <typename Rows>
PictureColumnPositions picture_column_positions(const Rows& rows) {
  PictureColumnPositions positions{};
  for (size_t i = 0; i < PICTURE_COLUMN_COUNT; ++i) {
    positions[i] = rows.column(PICTURE_COLUMNS[i].name);
  }
  return positions;
}

// Where a result's rows hold what a LibraryEntry is made of: the row's id and its
// fingerprint, found by name as picture_column_positions finds the record's columns.
struct EntryPositions {
  template <typename Rows>
  explicit EntryPositions(const Rows& rows)
      : id(rows.column("id")), fingerprint(rows.column("fingerprint")) {}
  int id;
  int fingerprint;
};

// Where a result's rows hold what every store's CatalogRow is made of, found by name.
struct CatalogPositions {
  template <typename Rows>
  explicit CatalogPositions(const Rows& rows)
      : id(rows.column("id")),
        path(rows.column("path")),
        prompt(rows.column("prompt")),
        width(rows.column("width")),
        height(rows.column("height")),
        png_bytes(rows.column("png_bytes")),
        saved_at(rows.column("saved_at")) {}
  int id;
  int path;
  int prompt;
  int width;
  int height;
  int png_bytes;
  int saved_at;
};

// A visitor of PictureColumnKind made of one function per kind:
//   std::visit(PictureColumnCases{[&](const TextColumn& c) {…}, …}, column.kind);
template <typename... Cases>
struct PictureColumnCases : Cases... {
  using Cases::operator()...;
};
template <typename... Cases>
PictureColumnCases(Cases...) -> PictureColumnCases<Cases...>;

}  // namespace marlowen
