/*
 * Brings existing account, settings, quota and group rows up to date in five passes: nulls get
 * default values, legacy address rules move to newer tables and group members get quota and ratio
 * rows of their own. Row work goes through the object's m_pConnection, while a second connection
 * opened here serves the catalog that tells whether the legacy table exists. The passes share one
 * tracer string, set before a step so that a report can name it. A ComError ends its pass and is
 * reported, and the next pass starts.
 */
#include <vector>

#include "keelson/schema/ado_manager.h"
#include "keelson/schema/schema_report.h"

using keelson::schema::kEventError;
using keelson::schema::ReportMaintenance;
using platform::com::ComError;
using platform::com::Variant;
namespace db = platform::db;

namespace {

constexpr const wchar_t* kCaller = L"CADOManager::UpdateAccountTypes";

// Opens a row set that can be edited in place. ADO's defaults are forward-only and read-only,
// which would make the SetValue and Update calls of the passes fail, so a keyset cursor and
// optimistic locking are asked for.
db::Recordset OpenKeyset(const db::Connection& connection, const wchar_t* source) {
  db::Recordset rs;
  rs.SetCursorType(db::adOpenKeyset);
  rs.SetLockType(db::adLockOptimistic);
  rs.Open(source, connection, db::adOpenKeyset, db::adLockOptimistic, db::adCmdText);
  return rs;
}

// The value is converted to a 32-bit integer first, so that it agrees with the declared type,
// adInteger with 4 bytes.
CADOManager::_tagTypeData IntParameter(const wchar_t* name, const Variant& value) {
  return CADOManager::_tagTypeData{name, Variant::I4(value.ToInt32()), db::adInteger, 4};
}

CADOManager::_tagTypeData TextParameter(const wchar_t* name, const Variant& value) {
  return CADOManager::_tagTypeData{name, value, db::adVarWChar, 255};
}

// An updatable row set of a parameterised statement.
db::Recordset OpenKeyset(const db::Connection& connection, const std::wstring& statement,
                         const CADOManager::ParameterMap& parameters) {
  db::Recordset rs;
  rs.SetCursorType(db::adOpenKeyset);
  rs.SetLockType(db::adLockOptimistic);
  rs.Open(MakeParameterizedCommand(connection, statement, parameters), db::adOpenKeyset, db::adLockOptimistic);
  return rs;
}

// Runs a statement whose failure ends the pass it belongs to.
db::Recordset Run(const db::Connection& connection, const std::wstring& statement,
                  const CADOManager::ParameterMap& parameters) {
  return MakeParameterizedCommand(connection, statement, parameters).Execute(nullptr, db::adCmdText);
}

// A legacy address rule, read before it is moved.
struct DomainRule {
  Variant id;
  Variant mask;
  Variant restriction;
};

// Collects the rules of one settings row and closes the row set before returning, so that the
// caller can delete from Domains without an open cursor on it. No rules gives an empty vector.
std::vector<DomainRule> ReadDomainRules(const db::Connection& connection, bool sqlServer, const Variant& settingsId) {
  CADOManager::ParameterMap parameters;
  // The map key is the position of the parameter: the SQL Server text has bare question marks that
  // are filled in order, while the Jet text declares names and types.
  parameters[0] = IntParameter(L"settings_id", settingsId);
  db::Recordset rs = Run(connection,
                         sqlServer ? L"SELECT ID, HOST_IP_MASK, RESTRICTION_TYPE FROM Domains WHERE SETTINGS_ID=?"
                                   : L"PARAMETERS [settings_id] Long;\n"
                                     L"SELECT ID, HOST_IP_MASK, RESTRICTION_TYPE FROM Domains "
                                     L"WHERE SETTINGS_ID=[settings_id]",
                         parameters);
  std::vector<DomainRule> rules;
  while (!rs.IsEOF()) {
    rules.push_back({rs.GetValue(L"ID"), rs.GetValue(L"HOST_IP_MASK"), rs.GetValue(L"RESTRICTION_TYPE")});
    rs.MoveNext();
  }
  rs.Close();
  return rules;
}

// Moves one legacy rule into the IP-rule table of an account or a group; the legacy row is deleted
// only once its copy is in place.
void MoveDomainRule(const db::Connection& connection, const DomainRule& rule, const Variant& ownerId, bool group,
                    std::wstring& tracer, const wchar_t* sqlServerTracer, const wchar_t* jetTracer,
                    const wchar_t* deleteTracer) {
  const bool sqlServer = IsSQLConnection(&connection);
  // The caller's tracer is changed by reference, so a ComError thrown in here is reported with the
  // marker of the statement that was running.
  tracer = sqlServer ? sqlServerTracer : jetTracer;
  CADOManager::ParameterMap insert;
  // For a rule with ID 7 and restriction 1 that moves to account 42, the insert writes 42, the
  // mask, 1 and an enabled flag; the delete then removes the Domains row with ID 7.
  insert[0] = IntParameter(L"owner_id", ownerId);
  insert[1] = TextParameter(L"host_ip_mask", rule.mask);
  insert[2] = IntParameter(L"restriction_type", rule.restriction);
  std::wstring statement;
  if (sqlServer) {
    statement = group ? L"INSERT INTO GroupIPRules (GROUP_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) "
                        L"VALUES (?, ?, ?, 1)"
                      : L"INSERT INTO AccountIPRules (ACCOUNT_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) "
                        L"VALUES (?, ?, ?, 1)";
  } else {
    statement = L"PARAMETERS [owner_id] Long, [host_ip_mask] Text(255), [restriction_type] Long;\n";
    statement += group ? L"INSERT INTO GroupIPRules (GROUP_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) "
                         L"VALUES ([owner_id], [host_ip_mask], [restriction_type], true)"
                       : L"INSERT INTO AccountIPRules (ACCOUNT_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) "
                         L"VALUES ([owner_id], [host_ip_mask], [restriction_type], true)";
  }
  const bool copied = ExecuteParameterizedQuery(&connection, statement, insert, kCaller);
  tracer = deleteTracer;
  // A failed copy leaves the legacy row alone, so the rule is not lost and a later run finds it
  // again.
  if (!copied) return;
  CADOManager::ParameterMap remove;
  remove[0] = IntParameter(L"domain_id", rule.id);
  ExecuteParameterizedQuery(&connection,
                            sqlServer ? L"DELETE FROM Domains WHERE ID=?"
                                      : L"PARAMETERS [domain_id] Long;\nDELETE FROM Domains WHERE ID=[domain_id]",
                            remove, kCaller);
}

}  // namespace

// Defaults go in only where a column is null, so running this again keeps values that are already
// set. UpgradeDatabase calls it after adding missing tables and columns, because the statements
// below name them directly.
void CADOManager::UpdateAccountTypes() {
  std::wstring tracer = L"5E57E918-D899";
  const auto report = [&tracer](const ComError& e) { ReportMaintenance(e, tracer, kEventError); };
  try {
    db::Connection own = OpenSchemaConnection(m_strConnection, &tracer, L"40FE8FDA-C08E");
    db::Catalog catalog;
    catalog.SetActiveConnection(own);
    // Throws E_POINTER when the object has no connection, instead of dereferencing an empty
    // optional.
    const auto connection = [this]() -> const db::Connection& {
      if (!m_pConnection) throw db::Error(platform::com::E_POINTER, kCaller);
      return *m_pConnection;
    };

    // Pass 1: accounts that share a group's settings row are group members.
    try {
      tracer = L"2A8BDAA9-6D6E";
      // Pass 2 uses the opposite condition. With a group on settings row 5, an account with
      // SETTINGS_ID 5 and a null type gets 1 here, and one with SETTINGS_ID 6 gets 0 there.
      db::Recordset rs =
          OpenKeyset(connection(), L"SELECT * FROM ACCOUNTS WHERE SETTINGS_ID IN (SELECT SETTINGS_ID FROM GROUPS)");
      while (!rs.IsEOF()) {
        tracer = L"C8E5DB08-4865";
        if (rs.GetValue(L"ACCOUNT_TYPE").IsNull()) {
          rs.SetValue(L"ACCOUNT_TYPE", Variant::I4(1));
          rs.Update();
        }
        tracer = L"477702FF-5246";
        rs.MoveNext();
      }
      tracer = L"EF40E98B-669E";
      rs.Close();
    } catch (const ComError& e) {
      // The tracer still holds the failed step. No transaction is opened here, so rows updated
      // before the failure stay updated while the rest of the pass is skipped.
      report(e);
    }

    // Pass 2: stand-alone accounts, and their legacy address rules.
    try {
      tracer = L"669AE0E1-DD0A";
      db::Recordset rs =
          OpenKeyset(connection(), L"SELECT * FROM ACCOUNTS WHERE SETTINGS_ID NOT IN (SELECT SETTINGS_ID FROM GROUPS)");
      while (!rs.IsEOF()) {
        tracer = L"0872CA79-04E1";
        if (rs.GetValue(L"ACCOUNT_TYPE").IsNull()) {
          rs.SetValue(L"ACCOUNT_TYPE", Variant::I4(0));
          rs.Update();
        }
        tracer = L"37EEBF66-3492";
        if (rs.GetValue(L"PASSWORD_FORMAT").IsNull()) {
          rs.SetValue(L"PASSWORD_FORMAT", Variant::I4(0));
          rs.Update();
        }
        // InstallTables does not create Domains, so a database may lack it, and reading it would
        // then end the pass.
        if (TableExists(catalog, L"Domains")) {
          tracer = L"230C0056-7D9B";
          const Variant accountId = rs.GetValue(L"ID");
          const Variant settingsId = rs.GetValue(L"SETTINGS_ID");
          // Accounts on a group's settings row were left out by the query above. Their rules are
          // moved in pass 5, once to the group instead of once to each member.
          const auto rules = ReadDomainRules(connection(), IsSQLConnection(&connection()), settingsId);
          if (!rules.empty()) {
            tracer = L"31DBC37E-E966";
            // The value stays pending in the row set until the Update at the end of the iteration.
            // Pass 3 then finds it not null and does not set it to 0.
            rs.SetValue(L"IPRULES_PROPERTIES", Variant::I4(1));
          }
          tracer = L"140EC76B-E7B0";
          for (const auto& rule : rules) {
            tracer = L"B7EB83F3-959B";
            MoveDomainRule(connection(), rule, accountId, false, tracer, L"D49B20B0-E186", L"3EA624B6-058C",
                           L"D843BD05-E422");
            tracer = L"180737FB-C144";
          }
        }
        tracer = L"352CC65C-3996";
        rs.Update();
        rs.MoveNext();
      }
      tracer = L"9FB3BCEE-F0D9";
      rs.Close();
    } catch (const ComError& e) {
      report(e);
    }

    // Pass 3: the newer account columns.
    try {
      tracer = L"31F83F19-D340";
      db::Recordset rs = OpenKeyset(connection(),
                                    L"SELECT NAME,PROFILE_NAME,CREATION_DATE,LOG_FILE_TRANSFERS,RATIO_PROPERTIES,"
                                    L"QUOTA_PROPERTIES,IPRULES_PROPERTIES,LIMITS_PROPERTIES FROM ACCOUNTS");
      // Pairs a column with the marker of its step, so that a failure in the shared loop still
      // tells which column it was.
      static constexpr struct {
        const wchar_t* tracer;
        const wchar_t* column;
      } kZeroes[] = {
          {L"7669BB9A-6915", L"RATIO_PROPERTIES"},
          {L"F85986DF-C308", L"QUOTA_PROPERTIES"},
          {L"BBF52B15-36DD", L"IPRULES_PROPERTIES"},
          {L"E0B4D32F-C360", L"LIMITS_PROPERTIES"},
      };
      while (!rs.IsEOF()) {
        tracer = L"6B94A784-8ABD";
        if (rs.GetValue(L"PROFILE_NAME").IsNull()) rs.SetValue(L"PROFILE_NAME", rs.GetValue(L"NAME"));
        tracer = L"A6E09F04-D7F8";
        if (rs.GetValue(L"CREATION_DATE").IsNull()) {
          // The time at which this run reaches the row, so accounts filled in the same run can
          // differ slightly.
          rs.SetValue(L"CREATION_DATE", Variant::Date(platform::com::NowLocal()));
        }
        tracer = L"1E8E99A7-B1CF";
        if (rs.GetValue(L"LOG_FILE_TRANSFERS").IsNull()) rs.SetValue(L"LOG_FILE_TRANSFERS", Variant(false));
        for (const auto& z : kZeroes) {
          tracer = z.tracer;
          if (rs.GetValue(z.column).IsNull()) rs.SetValue(z.column, Variant::I4(0));
        }
        tracer = L"A2B75536-B858";
        rs.Update();
        rs.MoveNext();
      }
      tracer = L"66E3306B-D941";
      rs.Close();
    } catch (const ComError& e) {
      report(e);
    }

    // Pass 4: settings and quotas.
    try {
      tracer = L"81BAAF8C-EFA9";
      // Settings and quotas share one try block, so a ComError in the settings loop also skips the
      // quotas.
      db::Recordset settings = OpenKeyset(connection(), L"SELECT MAX_LOGIN_ATTEMPTS FROM SETTINGS");
      while (!settings.IsEOF()) {
        tracer = L"32056EB6-35DF";
        if (settings.GetValue(L"MAX_LOGIN_ATTEMPTS").IsNull()) {
          settings.SetValue(L"MAX_LOGIN_ATTEMPTS", Variant::I4(1));
        }
        tracer = L"8587070B-08E7";
        settings.Update();
        settings.MoveNext();
      }
      tracer = L"77B852F8-3619";
      settings.Close();

      tracer = L"97F5FC75-9467";
      db::Recordset quotas = OpenKeyset(connection(), L"SELECT SHOW_QUOTA_UPDATES FROM QUOTAS");
      while (!quotas.IsEOF()) {
        tracer = L"02813949-7373";
        if (quotas.GetValue(L"SHOW_QUOTA_UPDATES").IsNull()) {
          quotas.SetValue(L"SHOW_QUOTA_UPDATES", Variant(true));
        }
        tracer = L"E2787865-D4AC";
        quotas.Update();
        quotas.MoveNext();
      }
      tracer = L"47F71378-0683";
      quotas.Close();
    } catch (const ComError& e) {
      report(e);
    }

    // Pass 5: groups, their members' memberships and own quota and ratio rows, their rules.
    try {
      tracer = L"4B0389DE-5223";
      db::Recordset groups =
          OpenKeyset(connection(),
                     L"SELECT SHARED_FOLDER_NAME,SEPARATE_SHARED_FOLDER,MAX_USERS_TYPE,ID,SETTINGS_ID,"
                     L"QUOTA_ID,RATIO_ID FROM GROUPS");
      // The group row stays in edit while its members and rules are handled, and its own defaults
      // are saved at the end of the iteration. A ComError in between ends the pass, leaving the
      // groups after it for a later run.
      while (!groups.IsEOF()) {
        tracer = L"BDA80932-BF28";
        if (groups.GetValue(L"SHARED_FOLDER_NAME").IsNull()) {
          groups.SetValue(L"SHARED_FOLDER_NAME", Variant(L"Shared-Group"));
        }
        tracer = L"8C99632E-F53C";
        if (groups.GetValue(L"SEPARATE_SHARED_FOLDER").IsNull()) {
          groups.SetValue(L"SEPARATE_SHARED_FOLDER", Variant(true));
        }
        tracer = L"8B981B22-AFA6";
        if (groups.GetValue(L"MAX_USERS_TYPE").IsNull()) groups.SetValue(L"MAX_USERS_TYPE", Variant::I4(0));

        tracer = L"385E964C-FF92";
        const Variant groupId = groups.GetValue(L"ID");
        const Variant settingsId = groups.GetValue(L"SETTINGS_ID");
        const Variant quotaId = groups.GetValue(L"QUOTA_ID");
        const Variant ratioId = groups.GetValue(L"RATIO_ID");

        tracer = L"1A16238F-864F";
        // The members are the accounts on the group's settings row.
        CADOManager::ParameterMap memberOf;
        memberOf[0] = IntParameter(L"settings_id", settingsId);
        db::Recordset members =
            OpenKeyset(connection(),
                       IsSQLConnection(&connection())
                           ? L"SELECT ID,QUOTA_ID,QUOTA_PROPERTIES,RATIO_ID,RATIO_PROPERTIES,SETTINGS_ID FROM ACCOUNTS "
                             L"WHERE SETTINGS_ID=?"
                           : L"PARAMETERS [settings_id] Long;\n"
                             L"SELECT ID,QUOTA_ID,QUOTA_PROPERTIES,RATIO_ID,RATIO_PROPERTIES,SETTINGS_ID FROM ACCOUNTS "
                             L"WHERE SETTINGS_ID=[settings_id]",
                       memberOf);
        while (!members.IsEOF()) {
          tracer = L"89FCBC84-5F95";
          const Variant accountId = members.GetValue(L"ID");
          const bool sqlServer = IsSQLConnection(&connection());

          tracer = L"B7164813-83CC";
          // This map serves both the lookup and the insert, so both statements must name the group
          // before the account.
          ParameterMap membership;
          membership[0] = IntParameter(L"group_id", groupId);
          membership[1] = IntParameter(L"account_id", accountId);
          db::Recordset found =
              Run(connection(),
                  sqlServer ? L"SELECT * FROM GroupAccount WHERE GROUP_ID=? AND ACCOUNT_ID=?"
                            : L"PARAMETERS [group_id] Long, [account_id] Long;\n"
                              L"SELECT * FROM GroupAccount WHERE GROUP_ID=[group_id] AND ACCOUNT_ID=[account_id]",
                  membership);
          // An existing membership is left as it is, together with any others of the account; the
          // clean-up below belongs to a new one.
          if (found.IsEOF()) {
            found.Close();
            // The account becomes a member of this group only; its other memberships
            // go once the new one is recorded.
            tracer = L"A4655476-4652";
            const bool added = ExecuteParameterizedQuery(
                &connection(),
                sqlServer ? L"INSERT INTO GroupAccount (GROUP_ID, ACCOUNT_ID) VALUES (?, ?)"
                          : L"PARAMETERS [group_id] Long, [account_id] Long;\n"
                            L"INSERT INTO GroupAccount (GROUP_ID, ACCOUNT_ID) VALUES ([group_id], [account_id])",
                membership, kCaller);
            tracer = L"CA2EF613-C7EC";
            // If the insert fails, the old memberships stay, so the account does not lose the
            // groups it had.
            if (added) {
              // The order is reversed against the map above, because the delete names the account
              // first and question marks are filled by position. Moving account 12 from group 3 to
              // group 5 inserts (5, 12), then deletes the rows of account 12 whose group is not 5,
              // which removes (3, 12).
              ParameterMap others;
              others[0] = IntParameter(L"account_id", accountId);
              others[1] = IntParameter(L"group_id", groupId);
              Run(connection(),
                  sqlServer ? L"DELETE FROM GroupAccount WHERE ACCOUNT_ID=? AND GROUP_ID<>?"
                            : L"PARAMETERS [account_id] Long, [group_id] Long;\n"
                              L"DELETE FROM GroupAccount WHERE ACCOUNT_ID=[account_id] AND GROUP_ID<>[group_id]",
                  others);
            }
          } else {
            tracer = L"CFD1BC01-D133";
            found.Close();
          }

          // A member that still points at the group's quota or ratio row gets a copy of
          // its own; without a new row nothing is written.
          const auto copyRow = [&](const wchar_t* compareTracer, const wchar_t* column, const Variant& groupValue,
                                   const wchar_t* paramTracer, const wchar_t* parameter, const wchar_t* sqlTracer,
                                   std::uint32_t sqlQuery, const wchar_t* jetTracer, std::uint32_t jetQuery,
                                   const wchar_t* writeTracer, const wchar_t* propertiesColumn) {
            tracer = compareTracer;
            // Say the group's quota row is 8. A member with QUOTA_ID 8 goes on, and if the new row
            // has ID 31, it gets QUOTA_ID 31 and QUOTA_PROPERTIES 1. On the next run 31 differs
            // from 8 and the function returns here, so no second copy is made.
            if (members.GetValue(column).ToInt32() != groupValue.ToInt32()) return;
            tracer = paramTracer;
            ParameterMap copy;
            copy[0] = IntParameter(parameter, groupValue);
            const bool onSqlServer = IsSQLConnection(&connection());
            tracer = onSqlServer ? sqlTracer : jetTracer;
            // RunStoredQuery gives false for a missing text, a ComError or zero affected rows; the
            // member then keeps pointing at the group's row.
            if (!RunStoredQuery(onSqlServer ? sqlQuery : jetQuery, copy)) return;
            // Has to follow the query at once and on the same connection, the one RunStoredQuery
            // also uses, so that no other insert comes between the copy and the question for its
            // ID.
            const Variant newId = CHelper::GetInsertIdentityValue(&connection());
            tracer = writeTracer;
            if (newId.IsNullOrEmpty()) return;
            // Both values stay pending until the Update that follows the two copyRow calls. The 1
            // replaces the 0 that pass 3 may have written.
            members.SetValue(column, Variant::I4(newId.ToInt32()));
            members.SetValue(propertiesColumn, Variant::I4(1));
          };
          // The query numbers come in pairs, odd for SQL Server and even for Jet: 2021 and 2020
          // copy the quota row, 2023 and 2022 the ratio row.
          copyRow(L"EADC8BA5-80F4", L"QUOTA_ID", quotaId, L"C42C2C63-8A95", L"old_quota_id", L"4BD7037C-14BA", 2021,
                  L"B52EDAE1-4308", 2020, L"EACC19D4-379E", L"QUOTA_PROPERTIES");
          copyRow(L"B1C8C329-2FEC", L"RATIO_ID", ratioId, L"6F19F418-CAC0", L"old_ratio_id", L"ECBC16F2-3D10", 2023,
                  L"8A2133D3-ADFE", 2022, L"E9032754-20BA", L"RATIO_PROPERTIES");

          tracer = L"8A90225A-A960";
          members.Update();
          members.MoveNext();
        }
        members.Close();

        if (TableExists(catalog, L"Domains")) {
          tracer = L"7E79C2F7-7A11";
          const auto rules = ReadDomainRules(connection(), IsSQLConnection(&connection()), settingsId);
          for (const auto& rule : rules) {
            tracer = L"96F941B9-6EDE";
            MoveDomainRule(connection(), rule, groupId, true, tracer, L"AFA607E9-8382", L"F9667C67-31F1",
                           L"F7951AB3-F292");
            tracer = L"068A6F36-2159";
          }
        }
        tracer = L"E1984E85-60E4";
        groups.Update();
        groups.MoveNext();
      }
      tracer = L"429C7A31-58CC";
      groups.Close();
    } catch (const ComError& e) {
      report(e);
    }

    tracer = L"7F14EABA-6994";
    // Closed inside the try block so that a failure to close is reported with its own marker.
    own.Close();
  } catch (const ComError& e) {
    report(e);
  }
}
