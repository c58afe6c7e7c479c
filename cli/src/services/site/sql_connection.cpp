#include "cli/src/services/site/sql_connection.hpp"

#include "cli/src/base/text/percent.hpp"

namespace tavrel {
namespace {
constexpr std::string_view kSqlHost = "172.31.250.10";
}  // namespace

std::string service_odbc_string(std::string_view database, std::string_view form,
                                const std::optional<LocalSiteLogin>& login) {
  const std::string host(kSqlHost), port = "1433", db(database);
  auto doubled = [](std::string_view text, char c) {
    std::string out;
    for (char x : text) {
      out += x;
      if (x == c) out += x;
    }
    return out;
  };
  if (login) {
    const std::string user = percent_encode_unreserved(login->user), pass = percent_encode_unreserved(login->password);
    if (form == "sqlalchemy")
      return "mssql+pyodbc://" + user + ":" + pass + "@" + host + ":" + port + "/" + db +
             "?driver=ODBC+Driver+18+for+SQL+Server&TrustServerCertificate=yes";
    if (form == "sqlalchemy_pymssql") return "mssql+pymssql://" + user + ":" + pass + "@" + host + ":" + port + "/" + db;
    if (form == "odbc")
      return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=" + host + "," + port + ";DATABASE=" + db + ";UID=" +
             login->user + ";PWD={" + doubled(login->password, '}') + "};TrustServerCertificate=yes";
    if (form == "jdbc")
      return "jdbc:sqlserver://" + host + ":" + port + ";databaseName=" + db + ";user=" + login->user + ";password={" +
             doubled(login->password, '}') + "};encrypt=true;trustServerCertificate=true";
    if (form == "dotnet")
      return "Server=" + host + "," + port + ";Database=" + db + ";User ID=" + login->user + ";Password='" +
             doubled(login->password, '\'') + "';Encrypt=True;TrustServerCertificate=True";
    return "";
  }
  if (form == "sqlalchemy")
    return "mssql+pyodbc://" + host + ":" + port + "/" + db +
           "?driver=ODBC+Driver+18+for+SQL+Server&Trusted_Connection=yes&TrustServerCertificate=yes";
  if (form == "sqlalchemy_pymssql") return "mssql+pymssql://" + host + ":" + port + "/" + db;
  if (form == "odbc")
    return "DRIVER={ODBC Driver 18 for SQL Server};SERVER=" + host + "," + port + ";DATABASE=" + db +
           ";Trusted_Connection=yes;TrustServerCertificate=yes";
  if (form == "jdbc")
    return "jdbc:sqlserver://" + host + ":" + port + ";databaseName=" + db + ";encrypt=true;trustServerCertificate=true";
  if (form == "dotnet")
    return "Server=" + host + "," + port + ";Database=" + db + ";Encrypt=True;TrustServerCertificate=True";
  return "";
}

}  // namespace tavrel
