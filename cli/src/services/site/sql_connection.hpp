#pragma once
// The connection strings of the local VM's SQL Server, one renderer for every caller: the
// configuration a development run renders for its service, and `vm db connect` for the
// person's own login.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// A SQL login of the VM's SQL Server: the development runs' per-VM login, or the person's own.
struct LocalSiteLogin {
  std::string user;
  std::string password;
};

/// One connection string of the VM's SQL Server (172.31.250.10, port 1433) in a form
/// ("sqlalchemy", "sqlalchemy_pymssql", "odbc", "jdbc", "dotnet"); integrated security without a
/// login; empty for other forms. A password has "}" doubled inside ODBC and JDBC braces, "'"
/// doubled inside .NET quotes, and the URL forms percent-encode the login and the password.
std::string service_odbc_string(std::string_view database, std::string_view form,
                                const std::optional<LocalSiteLogin>& login);

}  // namespace tavrel
