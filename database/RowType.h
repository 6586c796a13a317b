// The catalog of the persistence layer: FieldType (one mapped column with its ODBC
// binding and position), Relationship (join columns between two row types), RowType (one
// mapped table: fields by name, identity key, relationships, cached select text) and
// ACatalog (row types by table name).
//
// Thread-safety: a catalog is filled before any other thread uses it and is read-only
// afterwards; the one exception, the cached select text, is built under m_selectLock so
// that concurrent first uses build it once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

class FieldType {
public:
    std::string name;
    int32_t targetType = 0;  // ODBC C type of the bound buffer
    int32_t dataType = 0;    // ODBC SQL type
    int32_t number = 0;      // 1-based position in the select list; slot index + 1
    int32_t len = 0;         // character buffer length, 0 for the default of 120
};

enum RelationshipType : int32_t { oneToOne = 0, oneToMany = 1, manyToOne = 2, manyToMany = 3 };

const char* RelationshipTypeName(int32_t type);
// oneToMany <-> manyToOne; the others map onto themselves.
RelationshipType InverseRelationship(RelationshipType type);

class RowType;

class Relationship {
public:
    RelationshipType type = oneToOne;
    const RowType* left = nullptr;
    std::vector<const FieldType*> leftColumns;
    const RowType* right = nullptr;
    std::vector<const FieldType*> rightColumns;
};

class RowType {
public:
    explicit RowType(std::string name) : m_name(std::move(name)) {}
    RowType(const RowType&) = delete;
    RowType& operator=(const RowType&) = delete;

    const std::string& name() const { return m_name; }
    int32_t fieldCount() const { return m_fieldCount; }
    const std::map<std::string, FieldType>& fields() const { return m_fields; }
    const std::vector<const FieldType*>& identity() const { return m_identity; }
    const std::map<std::string, Relationship>& relationships() const { return m_relationships; }

    // Adds a column; the field count is the highest position added.
    const FieldType& AddField(const std::string& name, int32_t targetType, int32_t dataType, int32_t number,
                              int32_t len = 0);
    // Appends an existing column to the identity key.
    void AddIdentity(const std::string& name);
    void AddRelationship(const std::string& name, Relationship relationship);

    // nullptr when there is no such column / position / relationship.
    const FieldType* FindField(const std::string& name) const;
    const FieldType* FieldAt(int32_t number) const;
    const Relationship* FindRelationship(const std::string& name) const;

    // "Select " + "Table.Column" per position 1..fieldCount (0 for a position no column
    // has), separated by ",", followed by one blank. Built once.
    const std::string& selectString() const;

    // The debug text of ACatalog::PrintRows for this row type.
    std::string Text() const;

private:
    const std::string m_name;
    std::map<std::string, FieldType> m_fields;
    int32_t m_fieldCount = 0;
    std::map<std::string, Relationship> m_relationships;
    std::vector<const FieldType*> m_identity;
    mutable KorvaneCommon::Mutex m_selectLock;
    // Built once under m_selectLock; the text does not change after that, so the reference
    // selectString returns stays valid and readable without the lock.
    mutable std::string m_selectString GUARDED_BY(m_selectLock);
    mutable bool m_selectBuilt GUARDED_BY(m_selectLock) = false;
};

class ACatalog {
public:
    ACatalog() = default;
    virtual ~ACatalog() = default;
    ACatalog(const ACatalog&) = delete;
    ACatalog& operator=(const ACatalog&) = delete;

    RowType& AddRowType(const std::string& name);
    const RowType* Find(const std::string& name) const;
    // The row type of that name; CPersistentObjectException when there is none.
    const RowType& Get(const std::string& name) const;
    const std::map<std::string, std::unique_ptr<RowType>>& rows() const { return m_rows; }

    // Registers a relationship as seen from the parent: it is stored on the child row type
    // under the parent's table name, with the inverse type; columns are (parent, child).
    void AddRelationship(RelationshipType typeFromParent, const std::string& parentTable,
                         const std::string& childTable, int32_t pairCount,
                         const std::pair<const char*, const char*>* pairs);

    void Clear() { m_rows.clear(); }

    // Debug listing of every row type to standard output (or the given stream).
    void PrintRows(FILE* out = stdout) const;
    std::string RowsText() const;

private:
    std::map<std::string, std::unique_ptr<RowType>> m_rows;
};

}  // namespace KorvaneConsole
