// The schema catalog: select texts, key texts, relationships, the debug listing.
#include <gtest/gtest.h>

#include "database/APersistentObject.h"
#include "database/CSchemaCatalog.h"
#include "database/DatabaseExceptions.h"

using namespace KorvaneConsole;

namespace {

// The select text is "Select " followed by each column as Agent.<column>, joined by commas, with a
// trailing space.
TEST(CatalogTest, AgentSelectsItsTwentySevenColumnsInPositionOrder) {
    CSchemaCatalog catalog;
    const RowType& agent = catalog.Get("Agent");
    EXPECT_EQ(agent.fieldCount(), 27);
    const char* columns[] = {"AgentId",
                             "AgentName",
                             "ComputerName",
                             "AgentState",
                             "RequestedAgentState",
                             "IPSOpMode",
                             "IPSRequestedOpMode",
                             "FirewallOpMode",
                             "FirewallRequestedOpMode",
                             "HIPSStatus",
                             "HIPSRequestedStatus",
                             "NIPSStatus",
                             "NIPSRequestedStatus",
                             "FirewallStatus",
                             "FirewallRequestedStatus",
                             "VersionDeployGroupId",
                             "IP",
                             "LastConnectionTime",
                             "UpTime",
                             "VersionId",
                             "IsDeleted",
                             "UdpPort",
                             "AgentPackageTypeId",
                             "LastRulesUID",
                             "ConfigModifiedOn",
                             "InstallTypeId",
                             "IsFWNIPSEnabled"};
    std::string expected = "Select ";
    for (size_t i = 0; i < std::size(columns); ++i)
        expected += (i ? ",Agent." : "Agent.") + std::string(columns[i]);
    EXPECT_EQ(agent.selectString(), expected + " ");
}

TEST(CatalogTest, AgentGroupMemberSelectAndKeyLookup) {
    CSchemaCatalog catalog;
    const RowType& member = catalog.Get("AgentGroupMember");
    EXPECT_EQ(member.selectString(), "Select AgentGroupMember.AgentGroupId,AgentGroupMember.AgentId ");
    CPersistentKey key(member);
    key.AddLong("AgentGroupId", 5);
    key.AddLong("AgentId", 7);
    // WhereClause starts with " Where " and joins key parts with " AND ", so the three pieces
    // concatenate into a complete query.
    EXPECT_EQ(member.selectString() + "From " + member.name() + key.WhereClause(),
              "Select AgentGroupMember.AgentGroupId,AgentGroupMember.AgentId From AgentGroupMember Where "
              "AgentGroupId=5 AND AgentId=7");
}

TEST(CatalogTest, KeyTexts) {
    CSchemaCatalog catalog;
    const RowType& process = catalog.Get("ExceptionProcess");
    CPersistentKey empty(process);
    // A key with no parts gives an empty clause, not a bare " Where ".
    EXPECT_EQ(empty.WhereClause(), "");
    CPersistentKey key(process);
    key.AddLong("ExceptionId", 3);
    key.AddText("Process", "c:\\it's.exe");
    // Text values are wrapped in single quotes with embedded quotes doubled, it's becoming it''s;
    // backslashes pass through unchanged.
    EXPECT_EQ(key.WhereClause(), " Where ExceptionId=3 AND Process='c:\\it''s.exe'");
    CountedPtr<AbstractFieldValue> null(new CLongFieldValue(0));
    null->SetNull();
    CPersistentKey nullKey(process);
    nullKey.Add("ExceptionId", null);
    // A NULL key value cannot be written as column=value, so WhereClause throws.
    EXPECT_THROW(nullKey.WhereClause(), CPersistentObjectException);
    // An unknown column is rejected when it is added, not later when the clause is built.
    EXPECT_THROW(key.AddLong("NoSuchColumn", 1), CPersistentObjectException);
}

// Fields are ordered by their position number, not by when they were added. fieldCount is the
// highest position, 4 here, and the missing position 3 is selected as the literal 0.
TEST(CatalogTest, GapInPositionsSelectsZero) {
    ACatalog catalog;
    RowType& row = catalog.AddRowType("T");
    row.AddField("D", SQL_C_ULONG, SQL_INTEGER, 4);
    row.AddField("B", SQL_C_ULONG, SQL_INTEGER, 2);
    row.AddField("A", SQL_C_ULONG, SQL_INTEGER, 1);
    EXPECT_EQ(row.fieldCount(), 4);
    EXPECT_EQ(row.selectString(), "Select T.A,T.B,0,T.D ");
}

TEST(CatalogTest, RelationshipsAreStoredOnTheChildUnderTheParentsName) {
    CSchemaCatalog catalog;
    struct Case {
        const char* parent;
        const char* child;
        const char* column;
    } cases[] = {{"Exception", "ExceptionProcess", "ExceptionId"},
                 {"Exception", "ExceptionSignature", "ExceptionId"},
                 {"Exception", "ExceptionParameter", "ExceptionId"},
                 {"Exception", "ExceptionLocalOSGroup", "ExceptionId"},
                 {"Exception", "ExceptionOSUser", "ExceptionId"},
                 {"TrustedApp", "TrustedAppProcess", "TrustedAppId"}};
    for (const auto& c : cases) {
        // Each relationship is stored on the child under the parent's name as manyToOne, with the
        // parent on the left. The parent gets no entry under the child's name.
        const Relationship* relation = catalog.Get(c.child).FindRelationship(c.parent);
        ASSERT_NE(relation, nullptr) << c.child;
        EXPECT_EQ(relation->type, manyToOne);
        EXPECT_EQ(relation->left, catalog.Find(c.parent));
        EXPECT_EQ(relation->right, catalog.Find(c.child));
        ASSERT_EQ(relation->leftColumns.size(), 1u);
        EXPECT_EQ(relation->leftColumns[0]->name, c.column);
        EXPECT_EQ(relation->rightColumns[0]->name, c.column);
        EXPECT_EQ(catalog.Get(c.parent).FindRelationship(c.child), nullptr);
    }
    // The symmetric kinds map to themselves, and manyToOne maps to oneToMany.
    EXPECT_EQ(InverseRelationship(oneToOne), oneToOne);
    EXPECT_EQ(InverseRelationship(manyToMany), manyToMany);
    EXPECT_EQ(InverseRelationship(manyToOne), oneToMany);
}

TEST(CatalogTest, RowTypesInOrderWithTheirKeysAndTheSecondRegistry) {
    CSchemaCatalog catalog;
    // The catalog defines 24 row types.
    EXPECT_EQ(catalog.rows().size(), 24u);
    struct Case {
        const char* table;
        std::vector<std::string> key;
        int32_t fields;
    } cases[] = {{"SignatureAgentGroup2", {"AgentGroupId", "SignatureId"}, 4},
                 {"SignatureSeverityLevel", {"SignatureId", "AgentGroupId"}, 3},
                 {"AgentPreference", {}, 13},
                 {"FirewallRule", {"FirewallRuleID"}, 19},
                 {"NotifyServer", {"Id"}, 5}};
    for (const auto& c : cases) {
        const RowType& row = catalog.Get(c.table);
        EXPECT_EQ(row.fieldCount(), c.fields) << c.table;
        std::vector<std::string> key;
        // identity() lists key columns in the order they were declared; the two Signature tables
        // list theirs in opposite orders, and AgentPreference has none.
        for (const FieldType* field : row.identity()) key.push_back(field->name);
        EXPECT_EQ(key, c.key) << c.table;
    }
    const FieldType* text = catalog.Get("Rules").FindField("RuleText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->len, 3200);
    EXPECT_EQ(text->targetType, SQL_C_CHAR);
    EXPECT_EQ(text->dataType, SQL_VARCHAR);
    EXPECT_EQ(catalog.Get("Agent").FindField("ComputerName")->dataType, SQL_LONGVARCHAR);
    // The second registry holds six row types, looked up by the RowType pointer that Find returns.
    EXPECT_EQ(catalog.registry().size(), 6u);
    for (const char* table :
         {"Agent", "AgentPreference", "Policy", "Signature", "AgentPackageType", "FirewallRule"})
        EXPECT_EQ(catalog.registry().count(catalog.Find(table)), 1u) << table;
}

TEST(CatalogTest, PrintRowsListsEveryRowType) {
    ACatalog catalog;
    RowType& parent = catalog.AddRowType("P");
    parent.AddField("Id", SQL_C_ULONG, SQL_INTEGER, 1);
    parent.AddIdentity("Id");
    RowType& child = catalog.AddRowType("C");
    child.AddField("Name", SQL_C_CHAR, SQL_VARCHAR, 2, 30);
    child.AddField("Id", SQL_C_ULONG, SQL_INTEGER, 1);
    child.AddIdentity("Id");
    child.AddIdentity("Name");
    const std::pair<const char*, const char*> join[] = {{"Id", "Id"}};
    // Given as oneToMany from P to C, the relationship is printed on C as manyToOne, its inverse.
    catalog.AddRelationship(oneToMany, "P", "C", 1, join);
    // Row types and fields are listed sorted by key name, so C comes before P. Identity columns
    // keep their AddIdentity order. The numeric type values are those of the SQL_C_ and SQL_
    // constants passed to AddField.
    EXPECT_EQ(catalog.RowsText(),
              "ACatalog::PrintRows: 2 rows\n"
              "key: C\n"
              "RowType: name=C selectString=Select C.Id,C.Name \n"
              "Fields (2):\n"
              "key: Id\n"
              "FieldType: name=Id targetType=-18 dataType=4 number=1 len=0\n"
              "key: Name\n"
              "FieldType: name=Name targetType=1 dataType=12 number=2 len=30\n"
              "Associations (1):\n"
              "key: P\n"
              "Relationship: type=manyToOne left=P (1) right=C (1)\n"
              "Id  <-->  Id\n"
              "Identity (2): Id Name\n"
              "key: P\n"
              "RowType: name=P selectString=Select P.Id \n"
              "Fields (1):\n"
              "key: Id\n"
              "FieldType: name=Id targetType=-18 dataType=4 number=1 len=0\n"
              "Associations (0):\n"
              "Identity (1): Id\n");
}

}  // namespace
