// Appends a line with the time to a log file every minute, and keeps a count of the ticks in the
// dictionary. Put the file in the Scripts folder and bind it to an account or a group.
var logPath = "/tmp/orvik-timer-example.log";
var timerId = ScriptTimer.StartTimer(60);
Dictionary.Add("ticks", 0);

function AppendLine(text) {
  // 8: append, true: create the file when it is missing.
  var stream = FSO.OpenTextFile(logPath, 8, true);
  stream.WriteLine(text);
  stream.Close();
}

function ScriptTimer_OnTimer(id) {
  if (id != timerId) return;
  var ticks = Dictionary.Item("ticks") + 1;
  Dictionary.Remove("ticks");
  Dictionary.Add("ticks", ticks);
  AppendLine(new Date().toString() + " tick " + ticks);
}

AppendLine(new Date().toString() + " started");
