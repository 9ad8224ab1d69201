// Answers "SITE HELLO" with a greeting for the logged-in account; every other SITE command runs
// as usual. Put the file in the Scripts folder and add it for every session (START_TYPE 0).
function Client_OnSiteCommand(text) {
  if (text.toUpperCase() != "HELLO") return;
  Client.SendReply("Hello, " + Client.AccountName + ".");
  return true;  // "200 Command okay" follows, and no built-in SITE command runs
}
