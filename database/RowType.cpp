/*
 * Implements the catalog. Row types keep fields in a map keyed by name; identity keys and
 * relationships hold pointers into those maps, which std::map keeps stable as fields are added.
 * ACatalog owns the row types through unique_ptr and turns names into FieldType pointers when a
 * relationship is added. selectString builds its text on first use and caches it.
 */
#include "database/RowType.h"

#include "database/DatabaseExceptions.h"
#include "database/FormatText.h"

namespace KorvaneConsole {

// Any value outside 0..3 gives "unknown".
const char* RelationshipTypeName(int32_t type) {
    switch (type) {
        case oneToOne:
            return "oneToOne";
        case oneToMany:
            return "oneToMany";
        case manyToOne:
            return "manyToOne";
        case manyToMany:
            return "manyToMany";
        default:
            return "unknown";
    }
}

// oneToOne, manyToMany and any other value are returned unchanged.
RelationshipType InverseRelationship(RelationshipType type) {
    switch (type) {
        case oneToMany:
            return manyToOne;
        case manyToOne:
            return oneToMany;
        default:
            return type;
    }
}

const FieldType& RowType::AddField(const std::string& name, int32_t targetType, int32_t dataType,
                                   int32_t number, int32_t len) {
    // operator[] reuses an existing entry. Adding a name again overwrites that node in place, and
    // identity or relationship pointers to it see the new values.
    FieldType& field = m_fields[name];
    field.name = name;
    field.targetType = targetType;
    field.dataType = dataType;
    field.number = number;
    field.len = len;
    // The count only grows. Positions 1, 2 and 5 give a count of 5, so positions 3 and 4 appear as
    // 0 in the select text.
    if (number > m_fieldCount) m_fieldCount = number;
    return field;
}

void RowType::AddIdentity(const std::string& name) {
    // The column must be added with AddField before it can join the identity key.
    const FieldType* field = FindField(name);
    if (field == nullptr)
        throw CPersistentObjectException("RowType::AddIdentity: no column " + name + " in " + m_name, 0);
    m_identity.push_back(field);
}

void RowType::AddRelationship(const std::string& name, Relationship relationship) {
    // A second relationship under the same name replaces the first.
    m_relationships[name] = std::move(relationship);
}

const FieldType* RowType::FindField(const std::string& name) const {
    auto it = m_fields.find(name);
    return it == m_fields.end() ? nullptr : &it->second;
}

const FieldType* RowType::FieldAt(int32_t number) const {
    // A linear scan in name order. If two fields share a number, the one whose name sorts first
    // wins.
    for (const auto& [name, field] : m_fields)
        if (field.number == number) return &field;
    return nullptr;
}

const Relationship* RowType::FindRelationship(const std::string& name) const {
    auto it = m_relationships.find(name);
    return it == m_relationships.end() ? nullptr : &it->second;
}

const std::string& RowType::selectString() const {
    // The lock is taken on every call, not only on the first.
    KorvaneCommon::MutexLock lock(m_selectLock);
    if (!m_selectBuilt) {
        std::string text = "Select ";
        for (int32_t position = 1; position <= m_fieldCount; ++position) {
            if (position > 1) text += ",";
            const FieldType* field = FieldAt(position);
            // Table "T" with a at 1 and b at 3 gives "Select T.a,0,T.b ". Fields added after the
            // first call never appear, so the row type must be complete before this is called.
            text += field ? m_name + "." + field->name : "0";
        }
        text += " ";
        m_selectString = std::move(text);
        m_selectBuilt = true;
    }
    return m_selectString;
}

std::string RowType::Text() const {
    // Calling selectString here builds and caches the select text.
    std::string text = FormatText("RowType: name=%s selectString=%s\nFields (%d):\n", m_name.c_str(),
                                  selectString().c_str(), static_cast<int>(m_fields.size()));
    for (const auto& [name, field] : m_fields) {
        text += FormatText("key: %s\n", name.c_str());
        text += FormatText("FieldType: name=%s targetType=%d dataType=%d number=%d len=%d\n",
                           field.name.c_str(), field.targetType, field.dataType, field.number, field.len);
    }
    text += FormatText("Associations (%d):\n", static_cast<int>(m_relationships.size()));
    for (const auto& [name, relation] : m_relationships) {
        text += FormatText("key: %s\n", name.c_str());
        text += FormatText(
            "Relationship: type=%s left=%s (%d) right=%s (%d)\n", RelationshipTypeName(relation.type),
            relation.left ? relation.left->name().c_str() : "", static_cast<int>(relation.leftColumns.size()),
            relation.right ? relation.right->name().c_str() : "",
            static_cast<int>(relation.rightColumns.size()));
        // AddRelationship pushes both column lists together, so they are equally long.
        for (size_t i = 0; i < relation.leftColumns.size() && i < relation.rightColumns.size(); ++i)
            text += FormatText("%s  <-->  %s\n", relation.leftColumns[i]->name.c_str(),
                               relation.rightColumns[i]->name.c_str());
    }
    text += FormatText("Identity (%d):", static_cast<int>(m_identity.size()));
    for (const FieldType* field : m_identity) text += FormatText(" %s", field->name.c_str());
    text += "\n";
    return text;
}

RowType& ACatalog::AddRowType(const std::string& name) {
    // A name that already exists returns its row type untouched, with fields kept.
    auto& slot = m_rows[name];
    if (!slot) slot = std::make_unique<RowType>(name);
    return *slot;
}

const RowType* ACatalog::Find(const std::string& name) const {
    auto it = m_rows.find(name);
    return it == m_rows.end() ? nullptr : it->second.get();
}

const RowType& ACatalog::Get(const std::string& name) const {
    const RowType* row = Find(name);
    if (row == nullptr) throw CPersistentObjectException("ACatalog::Get: no row type " + name, 0);
    return *row;
}

void ACatalog::AddRelationship(RelationshipType typeFromParent, const std::string& parentTable,
                               const std::string& childTable, int32_t pairCount,
                               const std::pair<const char*, const char*>* pairs) {
    auto parent = m_rows.find(parentTable);
    auto child = m_rows.find(childTable);
    // Both row types must be registered first. The message names the parent if it is missing,
    // otherwise the child.
    if (parent == m_rows.end() || child == m_rows.end())
        throw CPersistentObjectException("ACatalog::AddRelationship: unknown row type " +
                                             (parent == m_rows.end() ? parentTable : childTable),
                                         0);
    Relationship relation;
    // For example, a parent with oneToMany to a child is stored on the child as manyToOne.
    relation.type = InverseRelationship(typeFromParent);
    relation.left = parent->second.get();
    relation.right = child->second.get();
    for (int32_t i = 0; i < pairCount; ++i) {
        const FieldType* left = relation.left->FindField(pairs[i].first);
        const FieldType* right = relation.right->FindField(pairs[i].second);
        // An unknown column throws before anything is stored, and the partly filled local relation
        // is discarded.
        if (left == nullptr || right == nullptr)
            throw CPersistentObjectException("ACatalog::AddRelationship: unknown join column", 0);
        relation.leftColumns.push_back(left);
        relation.rightColumns.push_back(right);
    }
    // Keyed by the parent table, so a second relationship between the same two tables replaces the
    // first.
    child->second->AddRelationship(parentTable, std::move(relation));
}

std::string ACatalog::RowsText() const {
    std::string text = FormatText("ACatalog::PrintRows: %d rows\n", static_cast<int>(m_rows.size()));
    for (const auto& [name, row] : m_rows) {
        text += FormatText("key: %s\n", name.c_str());
        text += row->Text();
    }
    return text;
}

void ACatalog::PrintRows(FILE* out) const {
    const std::string text = RowsText();
    // Writes the whole text and flushes before returning.
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace KorvaneConsole
