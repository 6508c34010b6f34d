// Custom actions of the Windows installer: lay the agent's configuration with the public
// properties SERVER, SERVERACTIVE, HOSTNAME and LISTENPORT, keep one that is already there
// (an upgrade, or a file the administrator made), and on removal delete it only when nobody
// changed it; check the service account of SERVICEACCOUNT and let it write the agent's log. SAMPLE, the bundled configuration with Windows paths, is put in front of this
// file at build time.

var CONFIG_NAME = "velkor_agentd.conf";
var LOG_NAME = "velkor_agentd.log";
var KEYS = ["Server", "ServerActive", "Hostname", "ListenPort"];
var PROPERTIES = ["SERVER", "SERVERACTIVE", "HOSTNAME", "LISTENPORT"];
var OK = 1, ABORT = 3;

// The accounts the service may run as, by the names SERVICEACCOUNT may give (compared without
// case), and the name the service manager takes for each (empty: LocalSystem).
var ACCOUNTS = {
    "localsystem": "",
    "localservice": "NT AUTHORITY\\LocalService",
    "nt authority\\localservice": "NT AUTHORITY\\LocalService",
    "networkservice": "NT AUTHORITY\\NetworkService",
    "nt authority\\networkservice": "NT AUTHORITY\\NetworkService",
    "nt service\\velkor agent": "NT SERVICE\\Velkor Agent"
};
var ACCOUNT_NAMES = "LocalSystem, LocalService, NetworkService or NT SERVICE\\Velkor Agent";

function log(text) {
    try {
        var record = Session.Installer.CreateRecord(0);
        record.StringData(0) = "Velkor Agent: " + text;
        Session.Message(0x04000000, record);  // INSTALLMESSAGE_INFO: the installer's log
    } catch (e) {
    }
}

// A value ends up as the rest of one "parameter=value" line: a line break (or any other
// control character) would start a second line of the administrator's choosing.
function refusal(name, value) {
    if (/[\x00-\x1f\x7f]/.test(value))
        return name + " must be one line without control characters";
    if (/[^\x20-\x7e]/.test(value))
        return name + " must be printable ASCII";
    if (name == "LISTENPORT" && value != "" && !/^[0-9]{1,5}$/.test(value))
        return "LISTENPORT must be a port number";
    return null;
}

// Immediate: checks the properties before anything is installed and hands them to the
// deferred actions, which see only their CustomActionData.
function CheckProperties() {
    var values = [Session.Property("INSTALLDIR")];
    var remembered = [Session.Property("INSTALLDIR")];
    for (var i = 0; i < PROPERTIES.length; i++) {
        var value = Session.Property(PROPERTIES[i]);
        var why = refusal(PROPERTIES[i], value);
        if (why) {
            log(why);
            return ABORT;
        }
        var old = Session.Property("VLK_OLD_" + PROPERTIES[i]);
        // An upgrade without the property remembers the value of the first install, so that
        // the removal can still recognise the file written then.
        if (value == "" && old != "") {
            value = old;
            Session.Property(PROPERTIES[i]) = old;
        }
        values.push(value);
        remembered.push(old);
    }
    Session.Property("WriteConfig") = values.join("\n");
    Session.Property("RemoveConfig") = remembered.join("\n");

    // Without SERVICEACCOUNT an upgrade keeps the account of the first install, so that it
    // never puts a less privileged agent back under LocalSystem.
    var account = Session.Property("SERVICEACCOUNT");
    if (account == "")
        account = Session.Property("VLK_OLD_SERVICEACCOUNT");
    if (account == "")
        account = "LocalSystem";
    if (!ACCOUNTS.hasOwnProperty(account.toLowerCase())) {
        log("SERVICEACCOUNT must be " + ACCOUNT_NAMES);
        return ABORT;
    }
    Session.Property("SERVICEACCOUNT") = account;
    Session.Property("VlkServiceAccount") = ACCOUNTS[account.toLowerCase()];
    Session.Property("GrantLogAccess") = [Session.Property("INSTALLDIR"), ACCOUNTS[account.toLowerCase()]].join("\n");
    return OK;
}

// Deferred, after the service exists (a virtual account has no name before): an account other
// than LocalSystem may not write in the program's folder, so it is given the right to change
// the agent's log file, made here when it is not there yet. Nothing else there is opened to it.
function GrantLogAccess() {
    var fields = Session.Property("CustomActionData").split("\n");
    if (fields.length != 2)
        throw new Error("unexpected action data");
    var account = fields[1];
    if (account == "")
        return OK;
    var path = fields[0] + LOG_NAME;
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    if (!fso.FileExists(path))
        fso.CreateTextFile(path, false, false).Close();
    var shell = new ActiveXObject("WScript.Shell");
    var command = "\"%SystemRoot%\\System32\\icacls.exe\" \"" + path + "\" /grant \"" + account + ":(M)\"";
    var status = shell.Run(command, 0, true);
    if (status != 0) {
        log("cannot give " + account + " the right to write " + path + ": icacls exited with " + status);
        return ABORT;
    }
    log("gave " + account + " the right to write " + path);
    return OK;
}

function action_data() {
    var fields = Session.Property("CustomActionData").split("\n");
    if (fields.length != 1 + KEYS.length)
        throw new Error("unexpected action data");
    return fields;
}

// The sample as this package lays it for the folder and the values given.
function configured(dir, values) {
    var lines = SAMPLE.split("\r\n");
    set_line(lines, "LogFile", dir + LOG_NAME);
    for (var i = 0; i < KEYS.length; i++)
        if (values[i] != "")
            set_line(lines, KEYS[i], values[i]);
    return lines.join("\r\n");
}

// Replaces the active line of the key, else the commented-out one that shows its default,
// else appends one.
function set_line(lines, key, value) {
    var active = new RegExp("^[ \\t]*" + key + "[ \\t]*=");
    var commented = new RegExp("^#[ \\t]*" + key + "[ \\t]*=");
    var at = -1;
    for (var i = 0; i < lines.length && at < 0; i++)
        if (active.test(lines[i]))
            at = i;
    for (var i = 0; i < lines.length && at < 0; i++)
        if (commented.test(lines[i]))
            at = i;
    if (at < 0) {
        at = lines.length - 1;  // before the empty string after the last line end
        lines.splice(at, 0, "");
    }
    lines[at] = key + "=" + value;
}

function read_text(fso, path) {
    var file = fso.OpenTextFile(path, 1, false, 0);
    var text = file.AtEndOfStream ? "" : file.ReadAll();
    file.Close();
    return text;
}

// Deferred, after the files: writes the configuration unless one is there.
function WriteConfig() {
    var fields = action_data();
    var dir = fields[0];
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    var path = dir + CONFIG_NAME;
    if (fso.FileExists(path)) {
        log("keeping " + path);
        return OK;
    }
    var file = fso.CreateTextFile(path, true, false);
    file.Write(configured(dir, fields.slice(1)));
    file.Close();
    log("wrote " + path);
    return OK;
}

// Deferred, on removal (not on the removal half of an upgrade): deletes the configuration
// when it is still what this package wrote, and the agent's own log.
function RemoveConfig() {
    var fields = action_data();
    var dir = fields[0];
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    var path = dir + CONFIG_NAME;
    if (fso.FileExists(path)) {
        if (read_text(fso, path) == configured(dir, fields.slice(1))) {
            fso.DeleteFile(path, true);
            log("removed " + path);
        } else {
            log("keeping the changed " + path);
        }
    }
    var logs = [dir + LOG_NAME, dir + LOG_NAME + ".old"];
    for (var i = 0; i < logs.length; i++)
        if (fso.FileExists(logs[i]))
            fso.DeleteFile(logs[i], true);
    return OK;
}
