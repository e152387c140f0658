/*
 * Holds the built-in notification events with their severities and builds the e-mail templates for
 * them: subjects and HTML bodies whose {{...}} placeholders stay in the text until a mail is sent.
 * Small string helpers feed two mail shapes, a greeted letter and a plain notice, plus the welcome
 * mail with its table of access details. German and English are written out in entries(), while
 * the six further languages are tables of phrases that intl_entries() pours into the same shapes.
 * Two functions flatten these into one active template per event and language. The data is
 * constant and no state is kept, so each call builds its list anew.
 */
#include "services/notify/templates.h"

#include <initializer_list>
#include <string>

namespace zorvik::services {

namespace {

// Rows are filled by position, so the two flags of a row can change places without a compile
// error; compare with a neighbouring row when adding one. An event and its templates are linked by
// the key string alone, so both must be spelled the same. Each of the 28 keys has a German and an
// English template. password_reset has templates but no row, so BuiltInEvents() does not list it
// and EventSeverity() answers it with the fallback.
constexpr BuiltInEvent kEvents[] = {
    {"subscription_created", true, false, "info"},
    {"subscription_expiring", true, false, "info"},
    {"subscription_expired", true, false, "info"},
    {"subscription_suspended", true, false, "info"},
    {"disk_quota_warning", true, true, "info"},
    {"disk_quota_critical", true, true, "info"},
    {"ssl_expiring", true, true, "warning"},
    {"ssl_renewed", true, false, "info"},
    {"backup_failed", false, false, "critical"},
    {"password_changed", true, false, "info"},
    {"login_new_ip", true, true, "info"},
    {"failed_logins", false, false, "info"},
    {"server_disk_warning", false, false, "warning"},
    {"server_cpu_warning", true, false, "info"},
    {"server_ram_warning", true, false, "info"},
    {"service_down", false, false, "critical"},
    {"uptime_down", false, true, "info"},
    {"uptime_up", false, true, "info"},
    {"wp_update_available", false, true, "info"},
    {"wp_vulnerability_found", false, true, "warning"},
    {"resource_throttled", true, false, "warning"},
    {"mail_account_compromised", true, true, "info"},
    {"service_failed", true, false, "critical"},
    {"cve_found", true, false, "warning"},
    {"site_issue_detected", true, false, "warning"},
    {"sbom_vulnerability_found", true, false, "warning"},
    {"deliverability_drop", true, false, "info"},
    {"container_vulnerability_detected", true, true, "info"},
};

// --- the pieces every body is made of ------------------------------------

constexpr std::string_view kLogo = "{{panel_logo_html}}";
// The colour of a button whose caller names none. It is pasted into an inline style attribute, so
// it has to be a complete CSS colour value.
constexpr std::string_view kGreen = "#00D4AA";
// Only the buttons of wp_vulnerability_found pass this; the other buttons keep the green default.
constexpr std::string_view kRed = "#EF4444";

// The text goes in as it stands, so a placeholder survives: b("{{domain}}") gives
// <strong>{{domain}}</strong>. The result is a std::string because the bodies join it with + to
// literals on both sides, which a string_view does not offer.
std::string b(std::string_view s) { return "<strong>" + std::string(s) + "</strong>"; }
// Wraps whatever it gets, even text that is a paragraph already. For parts that may be either, go
// through paragraphs(), which checks first.
std::string p(std::string_view s) { return "<p>" + std::string(s) + "</p>"; }
// Used for text a reader has to copy exactly, such as passwords, the FTP user and a systemctl
// command. It is a span, not a block, so it can stand in the middle of a sentence or inside a
// table cell.
std::string mono(std::string_view s) {
  return "<span style=\"font-family:monospace\">" + std::string(s) + "</span>";
}

// The look is set in a style attribute on the link itself, because many mail clients drop separate
// style sheets. href is a placeholder such as {{reset_link}} in the calls here, so the link only
// works once that value has been filled in.
std::string button(std::string_view href, std::string_view label, std::string_view color = kGreen) {
  // Keep the opening tag a bare <p>. paragraphs() recognises a finished paragraph by exactly these
  // three characters; with an attribute on the tag the button would be wrapped in a second
  // paragraph.
  return "<p><a href=\"" + std::string(href) +
         "\" style=\"display:inline-block;padding:10px 20px;background:" + std::string(color) +
         ";color:#ffffff;text-decoration:none;border-radius:6px;font-weight:600\">" +
         std::string(label) + "</a></p>";
}

// The words in which a German and an English letter differ. to_customer() fixes the order "your",
// panel name, "Team", which suits these two languages only; French, for one, puts the team before
// the name. That is why Phrases carries a whole sign-off instead.
struct Voice {
  std::string_view hello;    // "Hallo"
  std::string_view regards;  // "Mit freundlichen Grüßen,"
  std::string_view your;     // "Ihr"
};
// With these words to_customer() opens with "Hallo {{customer_name}}," and closes with "Mit
// freundlichen Grüßen,<br>Ihr {{panel_name}} Team".
constexpr Voice kDe{"Hallo", "Mit freundlichen Grüßen,", "Ihr"};
// The comma after the regards is part of the text, while the one after the greeting is added by
// greeting_mail(); writing one after "Hello" would double it.
constexpr Voice kEn{"Hello", "Best regards,", "Your"};

// Turns a list of parts into a row of paragraphs in the given order. An empty list gives an empty
// string, and an empty part still gives an empty <p></p>.
std::string paragraphs(std::initializer_list<std::string> parts) {
  std::string out;
  // A part from button() already begins with <p> and is taken over unchanged, since paragraphs
  // cannot be nested in HTML. A part that begins with <strong> is still wrapped. So {"A",
  // "<p>B</p>"} becomes <p>A</p><p>B</p>.
  for (const auto& s : parts) out += s.starts_with("<p>") ? s : p(s);
  return out;
}

// A mail to a customer: greeting by name (none when name is empty), the
// paragraphs, the sign-off. The six further languages carry no logo.
std::string greeting_mail(std::string_view logo, std::string_view hello,
                          std::initializer_list<std::string> parts, std::string_view name,
                          std::string_view signoff) {
  // Built as an owned string because the name and the comma are appended to it; hello itself is
  // only a view.
  std::string greeting(hello);
  // This is decided while the template is built, not when a mail goes out: name is normally the
  // text {{customer_name}}, which is not empty. Only a caller that passes "" gets the short form,
  // so "Hello" becomes "Hello," with no space before the comma.
  if (!name.empty()) greeting += " " + std::string(name);
  greeting += ",";
  // The sign-off goes through p() directly and must come without a <p> of its own. Its lines are
  // parted by <br> inside that one paragraph. With an empty logo the body begins with the heading.
  return std::string(logo) + "<h2>" + greeting + "</h2>" + paragraphs(parts) + p(signoff);
}

// The letter form of the German and English templates, always with the logo. The default name
// leaves the customer's name to be filled in later; password_reset passes "" to get a greeting
// without one.
std::string to_customer(const Voice& v, std::initializer_list<std::string> parts,
                        std::string_view name = "{{customer_name}}") {
  // The sign-off is joined here from three pieces: the regards, the word for "your" and the panel
  // name. The space before {{panel_name}} belongs to the last literal, so the entries in Voice
  // must not end in one.
  return greeting_mail(kLogo, v.hello, parts, name,
                       std::string(v.regards) + "<br>" + std::string(v.your) +
                           " {{panel_name}} Team");
}

// A notice to administrators: a topic heading, no greeting or signature.
std::string notice_mail(std::string_view logo, std::string_view heading,
                        std::initializer_list<std::string> parts) {
  // The heading is used as it is, with no comma added and no placeholder put in. That sets a
  // notice apart from greeting_mail(), as does the lack of a sign-off after the paragraphs.
  return std::string(logo) + "<h2>" + std::string(heading) + "</h2>" + paragraphs(parts);
}
// Adds the logo for the German and English notices. The further languages call notice_mail()
// themselves with an empty logo.
std::string notice(std::string_view heading, std::initializer_list<std::string> parts) {
  return notice_mail(kLogo, heading, parts);
}

// One row with a shaded label cell and a value cell. The value may carry markup, and welcome()
// passes mono(...) for some of them. The row has meaning only inside the <table> that welcome()
// puts around it.
std::string access_row(std::string_view label, std::string_view value) {
  return "<tr><td style=\"padding:6px 12px;background:#F8FAFC;font-weight:bold\">" +
         std::string(label) + "</td><td style=\"padding:6px 12px\">" + std::string(value) +
         "</td></tr>";
}

// The texts of one language's welcome mail, filled by position. All nine members have the same
// type, so two swapped strings still compile and only show up as a wrong label in the mail.
struct WelcomeText {
  std::string_view heading;  // "Willkommen, {{customer_name}}!"
  std::string_view intro;
  // These stand in the order of the table rows. welcome() ties each label to its placeholder, for
  // example login to {{email}}, so a new row needs a member here, a string in each of the eight
  // languages and a line in welcome().
  std::string_view domain, login, password, ftp_user, ftp_password;  // labels
  // Shown below the table, since it refers to the password listed there.
  std::string_view change_password;
  std::string_view signoff;  // the hosting team's, without the panel's name
};
// The heading holds the greeting and the placeholder for the name itself, because welcome() does
// not go through greeting_mail().
constexpr WelcomeText kWelcomeDe{"Willkommen, {{customer_name}}!",
                                 "Ihr Hosting wurde eingerichtet. Hier sind Ihre Zugangsdaten:",
                                 "Domain",
                                 "Panel-Login",
                                 "Panel-Passwort",
                                 "FTP-Benutzer",
                                 "FTP-Passwort",
                                 "Bitte ändern Sie Ihr Passwort nach der ersten Anmeldung.",
                                 "Mit freundlichen Grüßen,<br>Ihr Hosting-Team"};
// Must list its strings in the same order as the German one, five labels between the intro and the
// request to change the password.
constexpr WelcomeText kWelcomeEn{"Welcome, {{customer_name}}!",
                                 "Your hosting has been set up. Here are your access details:",
                                 "Domain",
                                 "Panel login",
                                 "Panel password",
                                 "FTP user",
                                 "FTP password",
                                 "Please change your password after your first login.",
                                 "Best regards,<br>Your Hosting Team"};

// Builds the mail with the access details for every language; only the logo and the texts differ.
// The placeholders are fixed here, so a language table cannot leave one out, except
// {{customer_name}}, which is part of the heading text.
std::string welcome(std::string_view logo, const WelcomeText& w) {
  // Kept out of paragraphs(), which would wrap the table in a <p>, and HTML does not allow a table
  // inside a paragraph. Passwords and the FTP user are set in fixed width, the domain and the
  // login address in the normal font.
  const std::string table =
      "<table style=\"border-collapse:collapse\">" + access_row(w.domain, "{{domain}}") +
      access_row(w.login, "{{email}}") + access_row(w.password, mono("{{password}}")) +
      access_row(w.ftp_user, mono("{{ftp_user}}")) +
      access_row(w.ftp_password, mono("{{ftp_password}}")) + "</table>";
  // The order matters for the reader: the intro announces the access details, so the table has to
  // follow it at once, with the password request and the sign-off after it.
  return std::string(logo) + "<h2>" + std::string(w.heading) + "</h2>" + p(w.intro) + table +
         p(w.change_password) + p(w.signoff);
}

// One event with its German and English texts side by side, so that a change to one language has
// the other in view. DefaultEmailTemplates() splits each entry into two templates.
struct Entry {
  // The key and both subjects are views and must point to string literals, because entries() hands
  // the vector out after its local variables are gone.
  std::string_view key;
  std::string_view de_subject;
  std::string_view en_subject;
  // The bodies are owned strings as they are put together at run time. DefaultEmailTemplates()
  // moves them out, which leaves the entry without usable bodies.
  std::string de_body;
  std::string en_body;
};

// Builds all 29 entries, the 28 of kEvents and password_reset, so DefaultEmailTemplates() returns
// 58 templates. The order of the push_back calls is the order of that list and differs from the
// order of kEvents; the two are matched by key, not by position.
std::vector<Entry> entries() {
  std::vector<Entry> e;
  // The subject has no {{panel_name}}, unlike the other German and English subjects. The body
  // comes from welcome(), since the table of access details fits neither the letter nor the
  // notice.
  e.push_back({"subscription_created", "Willkommen — Ihre Hosting-Zugangsdaten",
               "Welcome — Your Hosting Credentials", welcome(kLogo, kWelcomeDe),
               welcome(kLogo, kWelcomeEn)});
  // Inside the braces a comma starts a new paragraph, while + and neighbouring literals continue
  // the same one. This list therefore gives two paragraphs, and a comma slipped in before " ab."
  // would tear the first sentence apart.
  e.push_back({"subscription_expiring", "{{panel_name}} — Ihr Abonnement läuft bald ab",
               "{{panel_name}} — Your Subscription is Expiring Soon",
               to_customer(kDe, {"Ihr Abonnement " + b("{{subscription_name}}") +
                                     " ({{domain}}) läuft am " + b("{{expires_at}}") + " ab.",
                                 "Bitte verlängern Sie es rechtzeitig, damit Ihre Websites und "
                                 "Postfächer ohne Unterbrechung erreichbar bleiben."}),
               to_customer(kEn, {"Your subscription " + b("{{subscription_name}}") +
                                     " ({{domain}}) expires on " + b("{{expires_at}}") + ".",
                                 "Please renew it in time so that your websites and mailboxes stay "
                                 "available without interruption."})});
  // Expired and suspended: one sentence about the subscription, one request.
  auto sub_de = [](std::string_view state) {
    // Needs a state that completes the German sentence, full stop included: "ist abgelaufen."
    // gives "Ihr Abonnement <strong>{{subscription_name}}</strong> ({{domain}}) ist abgelaufen."
    // The space before the state is already there.
    return "Ihr Abonnement " + b("{{subscription_name}}") + " ({{domain}}) " + std::string(state);
  };
  // The English counterpart, so "has expired." and "has been suspended." must fit behind the
  // closing bracket of the domain. state is converted first because a std::string and a
  // string_view cannot be joined with + here.
  auto sub_en = [](std::string_view state) {
    return "Your subscription " + b("{{subscription_name}}") + " ({{domain}}) " +
           std::string(state);
  };
  // Uses no {{expires_at}}, unlike subscription_expiring, so the text reads the same whether the
  // end was today or some days ago.
  e.push_back({"subscription_expired", "{{panel_name}} — Ihr Abonnement ist abgelaufen",
               "{{panel_name}} — Your Subscription Has Expired",
               to_customer(kDe, {sub_de("ist abgelaufen."),
                                 "Bitte nehmen Sie Kontakt mit uns auf, damit wir Ihr Hosting "
                                 "wiederherstellen können."}),
               to_customer(kEn, {sub_en("has expired."),
                                 "Please get in touch with us so that we can restore your "
                                 "hosting."})});
  // Differs from the expired mail only in the state and the request. The mail gives no reason for
  // the suspension and sends the customer to support for it.
  e.push_back({"subscription_suspended", "{{panel_name}} — Ihr Abonnement wurde gesperrt",
               "{{panel_name}} — Your Subscription Has Been Suspended",
               to_customer(kDe, {sub_de("wurde gesperrt."),
                                 "Bitte wenden Sie sich an unseren Support, um die Sperre zu "
                                 "klären."}),
               to_customer(kEn, {sub_en("has been suspended."),
                                 "Please contact our support to resolve the suspension."})});
  // The second paragraph announces an automatic renewal attempt. If that ever stops being true,
  // the sentence has to change here in both languages and in ssl_expiring_ask of each further
  // language.
  e.push_back({"ssl_expiring", "{{panel_name}} — SSL-Zertifikat läuft bald ab",
               "{{panel_name}} — SSL Certificate Expiring Soon",
               to_customer(kDe, {"Das SSL-Zertifikat für " + b("{{domain}}") + " läuft am " +
                                     b("{{expires_at}}") + " ab.",
                                 "Wir versuchen, es automatisch zu erneuern. Sollte das nicht "
                                 "gelingen, wenden Sie sich bitte an unseren Support."}),
               to_customer(kEn, {"The SSL certificate for " + b("{{domain}}") + " expires on " +
                                     b("{{expires_at}}") + ".",
                                 "We will try to renew it automatically. If that does not "
                                 "succeed, please contact our support."})});
  // A notice, so it has no greeting and no {{customer_name}}. The error text follows its bold
  // label in the same paragraph, which makes {{error}} a piece of running text rather than a
  // block.
  e.push_back(
      {"backup_failed", "{{panel_name}} — Backup fehlgeschlagen", "{{panel_name}} — Backup Failed",
       notice("Backup-Fehler",
              {"Das Backup des Abonnements " + b("{{subscription_name}}") + " ist fehlgeschlagen.",
               b("Fehler:") + " {{error}}", "Bitte prüfen Sie die Backup-Konfiguration."}),
       notice("Backup error",
              {"The backup of the subscription " + b("{{subscription_name}}") + " failed.",
               b("Error:") + " {{error}}", "Please check the backup configuration."})});
  // The subject names the monitor so that several outages can be told apart in an inbox.
  // {{changed_at}} stands after "Since:", so it has to be the moment the state changed, not the
  // time the mail is sent.
  e.push_back(
      {"uptime_down", "{{panel_name}} — {{monitor_name}} ist DOWN",
       "{{panel_name}} — {{monitor_name}} is DOWN",
       notice("Website nicht erreichbar",
              {"Der Monitor " + b("{{monitor_name}}") + " ({{target}}) meldet einen Ausfall.",
               b("Fehler:") + " {{error}}", b("Seit:") + " {{changed_at}}"}),
       notice("Website unreachable",
              {"The monitor " + b("{{monitor_name}}") + " ({{target}}) reports an outage.",
               b("Error:") + " {{error}}", b("Since:") + " {{changed_at}}"})});
  // The counterpart of uptime_down with the response time in place of the error. The unit is part
  // of the text, so {{response_ms}} must be a bare number: 120 reads "120 ms".
  e.push_back(
      {"uptime_up", "{{panel_name}} — {{monitor_name}} ist wieder ERREICHBAR",
       "{{panel_name}} — {{monitor_name}} is back UP",
       notice("Website wieder erreichbar",
              {"Der Monitor " + b("{{monitor_name}}") + " ({{target}}) ist wieder online.",
               b("Antwortzeit:") + " {{response_ms}} ms", b("Seit:") + " {{changed_at}}"}),
       notice("Website reachable again",
              {"The monitor " + b("{{monitor_name}}") + " ({{target}}) is online again.",
               b("Response time:") + " {{response_ms}} ms", b("Since:") + " {{changed_at}}"})});
  // The wording says "just been changed", which fits only a mail sent right after the change.
  // Apart from the customer and panel names the body has no placeholder.
  e.push_back({"password_changed", "{{panel_name}} — Passwort geändert",
               "{{panel_name}} — Password Changed",
               to_customer(kDe, {"Das Passwort Ihres Kontos wurde soeben geändert.",
                                 "Falls Sie das nicht selbst waren, wenden Sie sich bitte "
                                 "umgehend an unseren Support."}),
               to_customer(kEn, {"The password of your account has just been changed.",
                                 "If this was not you, please contact our support "
                                 "immediately."})});
  // The empty last argument leaves the name out, so the mail opens with "Hallo," or "Hello," and
  // needs no {{customer_name}}. {{reset_link}} appears twice, as a button and as plain text for
  // clients that do not show the button. The hour of validity is fixed text: a link with another
  // lifetime needs a change here and in reset_valid of each further language.
  e.push_back(
      {"password_reset", "{{panel_name}} — Passwort zurücksetzen",
       "{{panel_name}} — Reset your password",
       to_customer(kDe,
                   {"Für Ihr Konto wurde das Zurücksetzen des Passworts angefordert.",
                    button("{{reset_link}}", "Passwort zurücksetzen"),
                    "Oder öffnen Sie diesen Link: {{reset_link}}",
                    "Der Link ist " + b("eine Stunde") + " gültig.",
                    "Falls Sie das nicht angefordert haben, können Sie diese E-Mail ignorieren; "
                    "Ihr Passwort bleibt unverändert."},
                   ""),
       to_customer(kEn,
                   {"A password reset was requested for your account.",
                    button("{{reset_link}}", "Reset password"), "Or open this link: {{reset_link}}",
                    "The link is valid for " + b("one hour") + ".",
                    "If you did not request this, you can ignore this e-mail; your password "
                    "stays unchanged."},
                   "")});
  // The percent sign belongs to the template, so {{usage_percent}} must be a bare number: 83 reads
  // "83%".
  e.push_back(
      {"disk_quota_warning", "{{panel_name}} — Speicherplatz-Warnung",
       "{{panel_name}} — Disk Space Warning",
       to_customer(kDe, {"Der Speicherplatz Ihres Abonnements " + b("{{subscription_name}}") +
                             " ist zu " + b("{{usage_percent}}%") + " belegt.",
                         "Bitte entfernen Sie Dateien, die Sie nicht mehr benötigen."}),
       to_customer(kEn, {"The storage of your subscription " + b("{{subscription_name}}") + " is " +
                             b("{{usage_percent}}%") + " used.",
                         "Please remove files you no longer need."})});
  // The first sentence is the same as in the warning, and only the request is more urgent. The
  // further languages share that sentence as disk_usage, so keep the two in step here as well.
  e.push_back(
      {"disk_quota_critical", "{{panel_name}} — Speicherplatz kritisch",
       "{{panel_name}} — Disk Space Critical",
       to_customer(kDe, {"Der Speicherplatz Ihres Abonnements " + b("{{subscription_name}}") +
                             " ist zu " + b("{{usage_percent}}%") + " belegt.",
                         "Das Limit ist bald erreicht. Bitte handeln Sie sofort und "
                         "entfernen Sie Dateien, die Sie nicht mehr benötigen."}),
       to_customer(kEn, {"The storage of your subscription " + b("{{subscription_name}}") + " is " +
                             b("{{usage_percent}}%") + " used.",
                         "The limit is about to be reached. Please act now and remove "
                         "files you no longer need."})});
  // notice() takes a list, so the braces stay even around a single paragraph. The body uses only
  // {{domain}}; there is no new expiry date in the text.
  e.push_back({"ssl_renewed", "{{panel_name}} — SSL-Zertifikat erneuert",
               "{{panel_name}} — SSL Certificate Renewed",
               notice("SSL-Zertifikat erneuert",
                      {"Das SSL-Zertifikat für " + b("{{domain}}") + " wurde erneuert."}),
               notice("SSL certificate renewed",
                      {"The SSL certificate for " + b("{{domain}}") + " has been renewed."})});
  // In German the sentence goes on after the address, so the first paragraph is made of three
  // joined pieces. The space before the address is at the end of the literal and would be lost if
  // the text were wrapped without it.
  e.push_back({"login_new_ip", "{{panel_name}} — Anmeldung von neuer IP-Adresse",
               "{{panel_name}} — Login from New IP Address",
               to_customer(kDe, {"Wir haben eine Anmeldung an Ihrem Konto von der neuen "
                                 "IP-Adresse " +
                                     b("{{ip_address}}") + " festgestellt.",
                                 "Falls Sie das nicht waren, ändern Sie bitte sofort Ihr "
                                 "Passwort."}),
               to_customer(kEn, {"We noticed a login to your account from the new IP address " +
                                     b("{{ip_address}}") + ".",
                                 "If this was not you, please change your password "
                                 "immediately."})});
  // The text says "several" instead of a number, so no count has to be supplied. {{email}} is the
  // account that was tried and {{ip_address}} the source of the attempts.
  e.push_back(
      {"failed_logins", "{{panel_name}} — Mehrere fehlgeschlagene Anmeldeversuche",
       "{{panel_name}} — Multiple Failed Login Attempts",
       notice("Sicherheitswarnung", {"Für das Konto " + b("{{email}}") +
                                         " gab es mehrere fehlgeschlagene Anmeldeversuche.",
                                     "IP-Adresse: " + b("{{ip_address}}")}),
       notice("Security warning",
              {"There were several failed login attempts for the account " + b("{{email}}") + ".",
               "IP address: " + b("{{ip_address}}")})});
  // Speaks of "the server" without a name. The CPU and RAM notices below do name it, so only those
  // two need {{server_name}}.
  e.push_back(
      {"server_disk_warning", "{{panel_name}} — Server-Speicherplatz niedrig",
       "{{panel_name}} — Server Disk Space Low",
       notice("Server-Warnung",
              {"Die Festplatte des Servers ist zu " + b("{{usage_percent}}%") + " belegt.",
               "Bitte prüfen Sie den Server und räumen Sie auf."}),
       notice("Server warning", {"The server's disk is " + b("{{usage_percent}}%") + " used.",
                                 "Please check the server and clean up."})});
  // CPU and RAM: the same notice about another resource.
  struct Load {
    // Views are enough here as they point to literals. l.key and the subjects are copied into the
    // entries as views and so stay valid after the loop.
    std::string_view key, resource, de_subject, en_subject;
  };
  // Load is written out in front of each element because a range-for over a braced list takes the
  // element type from the elements; bare inner braces would give it nothing to deduce from.
  for (const Load& l :
       {Load{"server_cpu_warning", "CPU", "{{panel_name}} — CPU-Auslastung hoch: {{server_name}}",
             "{{panel_name}} — High CPU Usage: {{server_name}}"},
        Load{"server_ram_warning", "RAM", "{{panel_name}} — RAM-Auslastung hoch: {{server_name}}",
             "{{panel_name}} — High RAM Usage: {{server_name}}"}}) {
    // An owned copy, since "Die " + r needs a std::string on one side.
    const std::string r(l.resource);
    // Only the resource word changes inside the sentences: "CPU" gives "Die CPU-Auslastung auf
    // ..." and "The CPU usage on ...". A third resource therefore has to fit both sentences
    // without any change in grammar.
    e.push_back({l.key, l.de_subject, l.en_subject,
                 notice("Server-Warnung", {"Die " + r + "-Auslastung auf " + b("{{server_name}}") +
                                               " liegt bei " + b("{{usage_percent}}%") + ".",
                                           "Bitte prüfen Sie den Server und seine Prozesse."}),
                 notice("Server warning", {"The " + r + " usage on " + b("{{server_name}}") +
                                               " is " + b("{{usage_percent}}%") + ".",
                                           "Please check the server and its processes."})});
  }
  // The service name stands in the subject and the body, but no server is named in either, so the
  // mail says which service is down and not on which machine.
  e.push_back(
      {"service_down", "{{panel_name}} — Dienst ausgefallen: {{service_name}}",
       "{{panel_name}} — Service Down: {{service_name}}",
       notice("Dienstausfall", {"Der Dienst " + b("{{service_name}}") + " ist nicht erreichbar.",
                                "Bitte prüfen Sie den Server und starten Sie den Dienst "
                                "neu."}),
       notice("Service outage", {"The service " + b("{{service_name}}") + " is unreachable.",
                                 "Please check the server and restart the service."})});
  // The subject uses {{service_name}} while the body uses {{unit}}, so both have to be supplied,
  // along with {{server_name}} and {{description}}. The unit is repeated inside the systemctl
  // command and must be the exact name that systemctl accepts.
  e.push_back({"service_failed", "{{panel_name}} — Systemd-Unit fehlgeschlagen: {{service_name}}",
               "{{panel_name}} — Systemd unit failed: {{service_name}}",
               notice("Systemd-Unit fehlgeschlagen",
                      {"Die Unit " + b("{{unit}}") + " auf " + b("{{server_name}}") +
                           " ist im Zustand failed.",
                       "{{description}}",
                       "Prüfen Sie auf dem Server mit " + mono("systemctl status {{unit}}") +
                           " und starten Sie die Unit neu."}),
               notice("Systemd unit failed",
                      {"The unit " + b("{{unit}}") + " on " + b("{{server_name}}") +
                           " is in the state failed.",
                       "{{description}}",
                       "Check it on the server with " + mono("systemctl status {{unit}}") +
                           " and restart the unit."})});
  // The first paragraph consists of {{message}} alone, and it is the same placeholder in both
  // languages, so the language of that part depends on the value. Its <p> is added while the
  // template is built; the value should be running text without paragraphs of its own.
  e.push_back(
      {"cve_found", "{{panel_name}} — Neue offene CVEs gefunden",
       "{{panel_name}} — New open CVEs found",
       notice("Neue Sicherheitslücken", {"{{message}}",
                                         "Die Details stehen im Sicherheitscenter des Panels. "
                                         "Bitte aktualisieren Sie die betroffenen Pakete."}),
       notice("New vulnerabilities", {"{{message}}",
                                      "The details are in the panel's security centre. Please "
                                      "update the affected packages."})});
  // The same pattern as cve_found: the finding comes in as {{message}}, and only the heading and
  // the pointer to the SBOM overview are fixed.
  e.push_back(
      {"sbom_vulnerability_found", "{{panel_name}} — Schwachstellen im OSV-Abgleich",
       "{{panel_name}} — Vulnerabilities in the OSV cross-check",
       notice("Schwachstellen in Komponenten",
              {"{{message}}",
               "Die Details stehen in der SBOM-Übersicht des Panels. "
               "Bitte aktualisieren Sie die betroffenen Komponenten."}),
       notice("Vulnerable components", {"{{message}}",
                                        "The details are in the panel's SBOM overview. Please "
                                        "update the affected components."})});
  // The subject says "critical" in fixed words, so the template suits only findings of that grade.
  // Which image is affected has to be said by {{message}}, as no other placeholder carries it.
  e.push_back({"container_vulnerability_detected",
               "{{panel_name}} — Kritische CVEs im Container-Image",
               "{{panel_name}} — Critical CVEs in container image",
               notice("Kritische Lücken im Container-Image",
                      {"{{message}}",
                       "Die Details stehen in der Container-Übersicht des Panels. Bitte "
                       "verwenden Sie ein aktualisiertes Image."}),
               notice("Critical flaws in a container image",
                      {"{{message}}",
                       "The details are in the panel's container overview. Please use "
                       "an updated image."})});
  // The three mail standards are named in fixed text, so the advice stays the same whichever of
  // them caused the drop; the cause itself belongs in {{message}}.
  e.push_back(
      {"deliverability_drop", "{{panel_name}} — Zustellbarkeit verschlechtert",
       "{{panel_name}} — Deliverability dropped",
       notice("Zustellbarkeit verschlechtert",
              {"{{message}}",
               "Die Details stehen in der Zustellbarkeitsübersicht des "
               "Panels. Bitte prüfen Sie SPF, DKIM und DMARC."}),
       notice("Deliverability dropped", {"{{message}}",
                                         "The details are in the panel's deliverability overview. "
                                         "Please check SPF, DKIM and DMARC."})});
  // The first paragraph ends in a colon, so {{update_summary}} must follow it directly.
  // {{update_count}} is a number and the noun is written as "update(s)" to fit one as well as
  // many. The button comes from button() and is not wrapped again.
  e.push_back(
      {"wp_update_available", "{{panel_name}} — Updates für {{domain}} verfügbar",
       "{{panel_name}} — Updates available for {{domain}}",
       to_customer(kDe, {"Für Ihre WordPress-Installation auf " + b("{{domain}}") + " stehen " +
                             b("{{update_count}}") + " Update(s) bereit:",
                         "{{update_summary}}",
                         "Aktuelle Updates schließen Sicherheitslücken und Fehler. Bitte spielen "
                         "Sie sie zeitnah ein — im Panel unter " +
                             b("WordPress Toolkit") + ".",
                         button("{{panel_url}}", "Zum WordPress Toolkit")}),
       to_customer(kEn, {"Your WordPress installation on " + b("{{domain}}") + " has " +
                             b("{{update_count}}") + " update(s) available:",
                         "{{update_summary}}",
                         "Updates close security holes and fix bugs. Please apply them soon — in "
                         "the panel under " +
                             b("WordPress Toolkit") + ".",
                         button("{{panel_url}}", "Open WordPress Toolkit")})});
  // Gives only the number of vulnerabilities and sends the reader to the panel for the CVEs, so
  // there is no list to supply. The button is red, unlike the one for updates.
  e.push_back(
      {"wp_vulnerability_found", "{{panel_name}} — Sicherheitslücke auf {{domain}} gefunden",
       "{{panel_name}} — Vulnerability found on {{domain}}",
       to_customer(kDe, {"Für Ihre WordPress-Installation auf " + b("{{domain}}") + " wurden " +
                             b("{{vuln_count}}") +
                             " bekannte Sicherheitslücke(n) (CVE) erkannt.",
                         "Wir empfehlen dringend, betroffene Komponenten zu aktualisieren. Details "
                         "und die genauen CVEs finden Sie im Panel unter " +
                             b("WordPress Toolkit") + ".",
                         button("{{panel_url}}", "Sicherheitslücken ansehen", kRed)}),
       to_customer(kEn, {"Your WordPress installation on " + b("{{domain}}") + " has " +
                             b("{{vuln_count}}") +
                             " known vulnerability/vulnerabilities (CVE).",
                         "We strongly recommend updating the affected components. Details and "
                         "the exact CVEs are in the panel under " +
                             b("WordPress Toolkit") + ".",
                         button("{{panel_url}}", "View vulnerabilities", kRed)})});
  // {{throttle_kind}} stands in brackets after the sentence, so its value needs no grammatical
  // form in either language. {{username}} is also in the subject, which keeps the notices of
  // several accounts apart.
  e.push_back(
      {"resource_throttled", "{{panel_name}} — Ressourcen-Limit erreicht ({{username}})",
       "{{panel_name}} — Resource limit reached ({{username}})",
       notice("Ressourcen gedrosselt",
              {"Das Konto " + b("{{username}}") +
                   " hat sein Ressourcen-Limit erreicht und wird gedrosselt ({{throttle_kind}}).",
               "Langsamere Websites sind das übliche Anzeichen. Die Auslastung zeigt das Panel "
               "unter Ressourcen; ein größeres Paket kann helfen."}),
       notice("Resources throttled",
              {"The account " + b("{{username}}") +
                   " reached its resource limit and is throttled ({{throttle_kind}}).",
               "Slower websites are the usual sign. The panel shows the usage under "
               "Resources; a larger package may help."})});
  // {{domain}} stands only in the subject. The body speaks of "a website", so {{message}} has to
  // say which one if the reader is to see it there.
  e.push_back(
      {"site_issue_detected", "{{panel_name}} — Problem erkannt ({{domain}})",
       "{{panel_name}} — Issue detected ({{domain}})",
       notice("Problem mit einer Website",
              {"{{message}}",
               "Die Details zeigt der Site-Doctor im Panel. Bitte öffnen Sie ihn "
               "und beheben Sie das Problem."}),
       notice("Website issue", {"{{message}}",
                                "The site doctor in the panel shows the details. Please open it "
                                "and fix the issue."})});
  // The hour is fixed text, while the limit is a placeholder: 500 sent with a threshold of 200
  // reads "sent 500 messages within one hour (limit: 200)". The last paragraph promises that a
  // password reset lifts the block, so it depends on that behaviour.
  e.push_back({"mail_account_compromised", "{{panel_name}} — Verdächtiger Mail-Versand ({{email}})",
               "{{panel_name}} — Suspicious mail sending ({{email}})",
               notice("Postfach möglicherweise kompromittiert",
                      {"Das Postfach " + b("{{email}}") + " hat innerhalb einer Stunde " +
                           b("{{sent_count}}") + " Nachrichten versendet (Limit: {{threshold}}).",
                       "Das deutet auf ein übernommenes Konto hin. Bitte prüfen Sie es und " +
                           b("ändern Sie das Passwort") + ".",
                       "Die automatische Versandsperre wird nach dem Zurücksetzen des Passworts "
                       "aufgehoben."}),
               notice("Mailbox possibly compromised",
                      {"The mailbox " + b("{{email}}") + " sent " + b("{{sent_count}}") +
                           " messages within one hour (limit: {{threshold}}).",
                       "This points to a hijacked account. Please check it and " +
                           b("change the password") + ".",
                       "The automatic sending block is lifted after the password reset."})});
  return e;
}

// --- the six further languages ---------------------------------------------
//
// Translations of the German templates with the same placeholders; no body
// carries the logo, and the WordPress bodies have no button (nor panel_url).

struct Phrases {
  // Goes unchanged into the language field of each template made from this table, so it must be
  // the same code by which a template is looked up, in the style of "de" and "en".
  std::string_view lang;
  std::string_view hello;    // the greeting word before the name
  std::string_view signoff;  // regards, <br>, the panel's team
  // Carries its own sign-off, that of the hosting team. The signoff above it is used for the other
  // letters of the language and names the panel.
  WelcomeText welcome;
  // Kept outside WelcomeText because the German and English subjects stand in entries(), and
  // WelcomeText holds only what goes into the body.
  std::string_view welcome_subject;
  // Most letters follow this pattern: the subject, the sentence that states the event and, as
  // _ask, the request in a paragraph of its own. The texts hold <strong> tags written out, because
  // b() builds its string at run time and cannot be used in a constexpr table.
  std::string_view expiring_subject, expiring, expiring_ask;
  // A member left out of a language table is no error; it becomes an empty view and then an empty
  // subject or an empty paragraph. A new member therefore has to be added to all six tables.
  std::string_view expired_subject, expired, expired_ask;
  std::string_view suspended_subject, suspended, suspended_ask;
  std::string_view ssl_expiring_subject, ssl_expiring, ssl_expiring_ask;
  // A notice, so it has a heading where a letter has its greeting, and no request follows.
  std::string_view ssl_renewed_subject, ssl_renewed_heading, ssl_renewed;
  // backup_error is a whole paragraph with its bold label and {{error}}, not just the label, so
  // each language can set the colon in its own way.
  std::string_view backup_subject, backup_heading, backup, backup_error, backup_ask;
  std::string_view changed_subject, changed, changed_ask;
  // reset_button is the bare label that button() wraps. reset_open holds {{reset_link}} as text,
  // and reset_valid states the hour of validity in words.
  std::string_view reset_subject, reset, reset_button, reset_open, reset_valid, reset_ignore;
  // disk_usage serves both quota mails, so it must stay neutral in tone; the urgency belongs in
  // the two requests.
  std::string_view disk_warning_subject, disk_usage, disk_warning_ask;
  // Has no sentence of its own about the usage, because intl_entries() puts disk_usage in front of
  // this request too.
  std::string_view disk_critical_subject, disk_critical_ask;
  std::string_view new_ip_subject, new_ip, new_ip_ask;
  // failed_ip is a complete paragraph with label and address, like backup_error.
  std::string_view failed_subject, failed_heading, failed, failed_ip;
  std::string_view server_disk_subject, server_disk_heading, server_disk, server_disk_ask;
  std::string_view down_subject, down_heading, down, down_ask;
  // wp_update has to end in a colon, as {{update_summary}} is inserted as the next paragraph,
  // before the advice.
  std::string_view wp_update_subject, wp_update, wp_update_advice;
  // No summary is inserted here, so these two texts follow each other directly and the first ends
  // in a full stop.
  std::string_view wp_vuln_subject, wp_vuln, wp_vuln_advice;
};

// Members are named and must stay in the order of the struct, as C++ requires for such
// initialisers; only the nine texts of .welcome go by position. Long texts are split into
// neighbouring literals that join without a gap, so the space has to be inside one of them, as
// after "expire le ". French puts a space before a colon, semicolon or exclamation mark, which is
// intended in these texts.
constexpr Phrases kFr{
    .lang = "fr",
    .hello = "Bonjour",
    .signoff = "Cordialement,<br>L'équipe {{panel_name}}",
    .welcome = {"Bienvenue, {{customer_name}} !",
                "Votre hébergement a été mis en place. Voici vos accès :", "Domaine",
                "Connexion au panneau", "Mot de passe du panneau", "Utilisateur FTP",
                "Mot de passe FTP",
                "Veuillez changer votre mot de passe après votre première connexion.",
                "Cordialement,<br>Votre équipe d'hébergement"},
    .welcome_subject = "Bienvenue — Vos accès d'hébergement",
    .expiring_subject = "{{panel_name}} — Votre abonnement expire bientôt",
    .expiring = "Votre abonnement <strong>{{subscription_name}}</strong> ({{domain}}) expire le "
                "<strong>{{expires_at}}</strong>.",
    .expiring_ask = "Veuillez le renouveler à temps afin que vos sites web et vos boîtes mail "
                    "restent disponibles sans interruption.",
    .expired_subject = "{{panel_name}} — Votre abonnement a expiré",
    .expired = "Votre abonnement <strong>{{subscription_name}}</strong> ({{domain}}) a expiré.",
    .expired_ask = "Veuillez nous contacter afin que nous puissions rétablir votre hébergement.",
    .suspended_subject = "{{panel_name}} — Votre abonnement a été suspendu",
    .suspended =
        "Votre abonnement <strong>{{subscription_name}}</strong> ({{domain}}) a été suspendu.",
    .suspended_ask = "Veuillez contacter notre support pour régler la suspension.",
    .ssl_expiring_subject = "{{panel_name}} — Le certificat SSL expire bientôt",
    .ssl_expiring = "Le certificat SSL de <strong>{{domain}}</strong> expire le "
                    "<strong>{{expires_at}}</strong>.",
    .ssl_expiring_ask = "Nous allons tenter de le renouveler automatiquement. Si cela échoue, "
                        "veuillez contacter notre support.",
    .ssl_renewed_subject = "{{panel_name}} — Certificat SSL renouvelé",
    .ssl_renewed_heading = "Certificat SSL renouvelé",
    .ssl_renewed = "Le certificat SSL de <strong>{{domain}}</strong> a été renouvelé.",
    .backup_subject = "{{panel_name}} — Échec de la sauvegarde",
    .backup_heading = "Erreur de sauvegarde",
    .backup = "La sauvegarde de l'abonnement <strong>{{subscription_name}}</strong> a échoué.",
    .backup_error = "<strong>Erreur :</strong> {{error}}",
    .backup_ask = "Veuillez vérifier la configuration des sauvegardes.",
    .changed_subject = "{{panel_name}} — Mot de passe modifié",
    .changed = "Le mot de passe de votre compte vient d'être modifié.",
    .changed_ask = "Si ce n'était pas vous, veuillez contacter immédiatement notre support.",
    .reset_subject = "{{panel_name}} — Réinitialiser votre mot de passe",
    .reset = "Une réinitialisation du mot de passe a été demandée pour votre compte.",
    .reset_button = "Réinitialiser le mot de passe",
    .reset_open = "Ou ouvrez ce lien : {{reset_link}}",
    .reset_valid = "Le lien est valable <strong>une heure</strong>.",
    .reset_ignore = "Si vous n'êtes pas à l'origine de cette demande, vous pouvez ignorer cet "
                    "e-mail ; votre mot de passe reste inchangé.",
    .disk_warning_subject = "{{panel_name}} — Avertissement d'espace disque",
    .disk_usage = "L'espace de stockage de votre abonnement <strong>{{subscription_name}}</strong> "
                  "est utilisé à <strong>{{usage_percent}}%</strong>.",
    .disk_warning_ask = "Veuillez supprimer les fichiers dont vous n'avez plus besoin.",
    .disk_critical_subject = "{{panel_name}} — Espace disque critique",
    .disk_critical_ask = "La limite est presque atteinte. Veuillez agir immédiatement et supprimer "
                         "les fichiers dont vous n'avez plus besoin.",
    .new_ip_subject = "{{panel_name}} — Connexion depuis une nouvelle adresse IP",
    .new_ip = "Nous avons constaté une connexion à votre compte depuis la nouvelle adresse IP "
              "<strong>{{ip_address}}</strong>.",
    .new_ip_ask = "Si ce n'était pas vous, veuillez changer immédiatement votre mot de passe.",
    .failed_subject = "{{panel_name}} — Plusieurs tentatives de connexion échouées",
    .failed_heading = "Alerte de sécurité",
    .failed = "Plusieurs tentatives de connexion ont échoué pour le compte "
              "<strong>{{email}}</strong>.",
    .failed_ip = "Adresse IP : <strong>{{ip_address}}</strong>",
    .server_disk_subject = "{{panel_name}} — Espace disque du serveur faible",
    .server_disk_heading = "Avertissement serveur",
    .server_disk = "Le disque du serveur est utilisé à <strong>{{usage_percent}}%</strong>.",
    .server_disk_ask = "Veuillez vérifier le serveur et faire le ménage.",
    .down_subject = "{{panel_name}} — Service en panne : {{service_name}}",
    .down_heading = "Panne de service",
    .down = "Le service <strong>{{service_name}}</strong> est injoignable.",
    .down_ask = "Veuillez vérifier le serveur et redémarrer le service.",
    .wp_update_subject = "{{panel_name}} — Mises à jour disponibles pour {{domain}}",
    .wp_update = "Votre installation WordPress sur <strong>{{domain}}</strong> a "
                 "<strong>{{update_count}}</strong> mise(s) à jour disponible(s) :",
    .wp_update_advice = "Les mises à jour corrigent des failles de sécurité et des erreurs. "
                        "Veuillez les appliquer rapidement — dans le panneau sous "
                        "<strong>WordPress Toolkit</strong>.",
    .wp_vuln_subject = "{{panel_name}} — Vulnérabilité détectée sur {{domain}}",
    .wp_vuln = "Votre installation WordPress sur <strong>{{domain}}</strong> présente "
               "<strong>{{vuln_count}}</strong> vulnérabilité(s) connue(s) (CVE).",
    .wp_vuln_advice = "Nous vous recommandons vivement de mettre à jour les composants concernés. "
                      "Les détails et les CVE exactes se trouvent dans le panneau sous "
                      "<strong>WordPress Toolkit</strong>.",
};

// Addresses the customer formally throughout ("su", "contacte"), so new texts should do the same.
// The number of updates can be one or more, hence forms like "actualización(es)".
constexpr Phrases kEs{
    .lang = "es",
    .hello = "Hola",
    .signoff = "Saludos cordiales,<br>El equipo de {{panel_name}}",
    .welcome = {"¡Bienvenido, {{customer_name}}!",
                "Su hosting ha sido configurado. Estos son sus datos de acceso:", "Dominio",
                "Acceso al panel", "Contraseña del panel", "Usuario FTP", "Contraseña FTP",
                "Por favor, cambie su contraseña después del primer inicio de sesión.",
                "Saludos cordiales,<br>Su equipo de hosting"},
    .welcome_subject = "Bienvenido — Sus datos de acceso al hosting",
    .expiring_subject = "{{panel_name}} — Su suscripción vence pronto",
    .expiring = "Su suscripción <strong>{{subscription_name}}</strong> ({{domain}}) vence el "
                "<strong>{{expires_at}}</strong>.",
    .expiring_ask = "Por favor, renuévela a tiempo para que sus sitios web y buzones sigan "
                    "disponibles sin interrupción.",
    .expired_subject = "{{panel_name}} — Su suscripción ha vencido",
    .expired = "Su suscripción <strong>{{subscription_name}}</strong> ({{domain}}) ha vencido.",
    .expired_ask =
        "Por favor, póngase en contacto con nosotros para que podamos restablecer su hosting.",
    .suspended_subject = "{{panel_name}} — Su suscripción ha sido suspendida",
    .suspended =
        "Su suscripción <strong>{{subscription_name}}</strong> ({{domain}}) ha sido suspendida.",
    .suspended_ask = "Por favor, contacte con nuestro soporte para resolver la suspensión.",
    .ssl_expiring_subject = "{{panel_name}} — El certificado SSL vence pronto",
    .ssl_expiring = "El certificado SSL de <strong>{{domain}}</strong> vence el "
                    "<strong>{{expires_at}}</strong>.",
    .ssl_expiring_ask = "Intentaremos renovarlo automáticamente. Si no lo conseguimos, contacte "
                        "con nuestro soporte.",
    .ssl_renewed_subject = "{{panel_name}} — Certificado SSL renovado",
    .ssl_renewed_heading = "Certificado SSL renovado",
    .ssl_renewed = "El certificado SSL de <strong>{{domain}}</strong> ha sido renovado.",
    .backup_subject = "{{panel_name}} — Copia de seguridad fallida",
    .backup_heading = "Error de copia de seguridad",
    .backup = "La copia de seguridad de la suscripción <strong>{{subscription_name}}</strong> ha "
              "fallado.",
    .backup_error = "<strong>Error:</strong> {{error}}",
    .backup_ask = "Por favor, revise la configuración de las copias de seguridad.",
    .changed_subject = "{{panel_name}} — Contraseña cambiada",
    .changed = "La contraseña de su cuenta acaba de ser cambiada.",
    .changed_ask = "Si no ha sido usted, contacte de inmediato con nuestro soporte.",
    .reset_subject = "{{panel_name}} — Restablecer su contraseña",
    .reset = "Se ha solicitado restablecer la contraseña de su cuenta.",
    .reset_button = "Restablecer contraseña",
    .reset_open = "O abra este enlace: {{reset_link}}",
    .reset_valid = "El enlace es válido durante <strong>una hora</strong>.",
    .reset_ignore =
        "Si no lo ha solicitado, puede ignorar este correo; su contraseña no cambiará.",
    .disk_warning_subject = "{{panel_name}} — Aviso de espacio en disco",
    .disk_usage = "El almacenamiento de su suscripción <strong>{{subscription_name}}</strong> "
                  "está ocupado al <strong>{{usage_percent}}%</strong>.",
    .disk_warning_ask = "Por favor, elimine los archivos que ya no necesite.",
    .disk_critical_subject = "{{panel_name}} — Espacio en disco crítico",
    .disk_critical_ask = "El límite está a punto de alcanzarse. Actúe de inmediato y elimine los "
                         "archivos que ya no necesite.",
    .new_ip_subject = "{{panel_name}} — Inicio de sesión desde una nueva dirección IP",
    .new_ip = "Hemos detectado un inicio de sesión en su cuenta desde la nueva dirección IP "
              "<strong>{{ip_address}}</strong>.",
    .new_ip_ask = "Si no ha sido usted, cambie su contraseña de inmediato.",
    .failed_subject = "{{panel_name}} — Varios intentos de inicio de sesión fallidos",
    .failed_heading = "Alerta de seguridad",
    .failed = "Ha habido varios intentos fallidos de inicio de sesión en la cuenta "
              "<strong>{{email}}</strong>.",
    .failed_ip = "Dirección IP: <strong>{{ip_address}}</strong>",
    .server_disk_subject = "{{panel_name}} — Poco espacio en disco en el servidor",
    .server_disk_heading = "Aviso del servidor",
    .server_disk = "El disco del servidor está ocupado al <strong>{{usage_percent}}%</strong>.",
    .server_disk_ask = "Por favor, revise el servidor y libere espacio.",
    .down_subject = "{{panel_name}} — Servicio caído: {{service_name}}",
    .down_heading = "Caída de servicio",
    .down = "El servicio <strong>{{service_name}}</strong> no está accesible.",
    .down_ask = "Por favor, revise el servidor y reinicie el servicio.",
    .wp_update_subject = "{{panel_name}} — Actualizaciones disponibles para {{domain}}",
    .wp_update = "Su instalación de WordPress en <strong>{{domain}}</strong> tiene "
                 "<strong>{{update_count}}</strong> actualización(es) disponible(s):",
    .wp_update_advice = "Las actualizaciones cierran agujeros de seguridad y corrigen errores. "
                        "Aplíquelas pronto — en el panel, en <strong>WordPress Toolkit</strong>.",
    .wp_vuln_subject = "{{panel_name}} — Vulnerabilidad detectada en {{domain}}",
    .wp_vuln = "En su instalación de WordPress en <strong>{{domain}}</strong> se han detectado "
               "<strong>{{vuln_count}}</strong> vulnerabilidad(es) conocida(s) (CVE).",
    .wp_vuln_advice = "Le recomendamos encarecidamente actualizar los componentes afectados. Los "
                      "detalles y las CVE exactas están en el panel, en "
                      "<strong>WordPress Toolkit</strong>.",
};

// Uses the formal "u" and "uw". The request for a missed password change is built as "Was u dit
// niet, neem dan ...", where the order of the words replaces "if"; it is a condition and not a
// question.
constexpr Phrases kNl{
    .lang = "nl",
    .hello = "Hallo",
    .signoff = "Met vriendelijke groet,<br>Het {{panel_name}} team",
    .welcome = {"Welkom, {{customer_name}}!",
                "Uw hosting is ingericht. Hier zijn uw toegangsgegevens:", "Domein",
                "Panel-login", "Panelwachtwoord", "FTP-gebruiker", "FTP-wachtwoord",
                "Wijzig uw wachtwoord na de eerste keer inloggen.",
                "Met vriendelijke groet,<br>Uw hostingteam"},
    .welcome_subject = "Welkom — Uw hosting-toegangsgegevens",
    .expiring_subject = "{{panel_name}} — Uw abonnement verloopt binnenkort",
    .expiring = "Uw abonnement <strong>{{subscription_name}}</strong> ({{domain}}) verloopt op "
                "<strong>{{expires_at}}</strong>.",
    .expiring_ask = "Verleng het op tijd, zodat uw websites en mailboxen zonder onderbreking "
                    "bereikbaar blijven.",
    .expired_subject = "{{panel_name}} — Uw abonnement is verlopen",
    .expired = "Uw abonnement <strong>{{subscription_name}}</strong> ({{domain}}) is verlopen.",
    .expired_ask = "Neem contact met ons op, zodat wij uw hosting kunnen herstellen.",
    .suspended_subject = "{{panel_name}} — Uw abonnement is opgeschort",
    .suspended =
        "Uw abonnement <strong>{{subscription_name}}</strong> ({{domain}}) is opgeschort.",
    .suspended_ask = "Neem contact op met onze support om de opschorting op te lossen.",
    .ssl_expiring_subject = "{{panel_name}} — SSL-certificaat verloopt binnenkort",
    .ssl_expiring = "Het SSL-certificaat voor <strong>{{domain}}</strong> verloopt op "
                    "<strong>{{expires_at}}</strong>.",
    .ssl_expiring_ask = "We proberen het automatisch te vernieuwen. Lukt dat niet, neem dan "
                        "contact op met onze support.",
    .ssl_renewed_subject = "{{panel_name}} — SSL-certificaat vernieuwd",
    .ssl_renewed_heading = "SSL-certificaat vernieuwd",
    .ssl_renewed = "Het SSL-certificaat voor <strong>{{domain}}</strong> is vernieuwd.",
    .backup_subject = "{{panel_name}} — Back-up mislukt",
    .backup_heading = "Back-upfout",
    .backup = "De back-up van het abonnement <strong>{{subscription_name}}</strong> is mislukt.",
    .backup_error = "<strong>Fout:</strong> {{error}}",
    .backup_ask = "Controleer de back-upconfiguratie.",
    .changed_subject = "{{panel_name}} — Wachtwoord gewijzigd",
    .changed = "Het wachtwoord van uw account is zojuist gewijzigd.",
    .changed_ask = "Was u dit niet, neem dan onmiddellijk contact op met onze support.",
    .reset_subject = "{{panel_name}} — Wachtwoord opnieuw instellen",
    .reset = "Voor uw account is gevraagd het wachtwoord opnieuw in te stellen.",
    .reset_button = "Wachtwoord opnieuw instellen",
    .reset_open = "Of open deze link: {{reset_link}}",
    .reset_valid = "De link is <strong>één uur</strong> geldig.",
    .reset_ignore = "Heeft u dit niet aangevraagd, dan kunt u deze e-mail negeren; uw wachtwoord "
                    "blijft ongewijzigd.",
    .disk_warning_subject = "{{panel_name}} — Waarschuwing schijfruimte",
    .disk_usage = "De opslag van uw abonnement <strong>{{subscription_name}}</strong> is voor "
                  "<strong>{{usage_percent}}%</strong> gebruikt.",
    .disk_warning_ask = "Verwijder bestanden die u niet meer nodig heeft.",
    .disk_critical_subject = "{{panel_name}} — Schijfruimte kritiek",
    .disk_critical_ask = "De limiet is bijna bereikt. Onderneem direct actie en verwijder "
                         "bestanden die u niet meer nodig heeft.",
    .new_ip_subject = "{{panel_name}} — Aanmelding vanaf nieuw IP-adres",
    .new_ip = "We hebben een aanmelding op uw account vanaf het nieuwe IP-adres "
              "<strong>{{ip_address}}</strong> vastgesteld.",
    .new_ip_ask = "Was u dit niet, wijzig dan onmiddellijk uw wachtwoord.",
    .failed_subject = "{{panel_name}} — Meerdere mislukte aanmeldpogingen",
    .failed_heading = "Beveiligingswaarschuwing",
    .failed = "Er waren meerdere mislukte aanmeldpogingen voor het account "
              "<strong>{{email}}</strong>.",
    .failed_ip = "IP-adres: <strong>{{ip_address}}</strong>",
    .server_disk_subject = "{{panel_name}} — Weinig schijfruimte op de server",
    .server_disk_heading = "Serverwaarschuwing",
    .server_disk = "De schijf van de server is voor <strong>{{usage_percent}}%</strong> gebruikt.",
    .server_disk_ask = "Controleer de server en ruim op.",
    .down_subject = "{{panel_name}} — Dienst uitgevallen: {{service_name}}",
    .down_heading = "Storing van een dienst",
    .down = "De dienst <strong>{{service_name}}</strong> is niet bereikbaar.",
    .down_ask = "Controleer de server en start de dienst opnieuw.",
    .wp_update_subject = "{{panel_name}} — Updates beschikbaar voor {{domain}}",
    .wp_update = "Voor uw WordPress-installatie op <strong>{{domain}}</strong> staan "
                 "<strong>{{update_count}}</strong> update(s) klaar:",
    .wp_update_advice = "Updates dichten beveiligingslekken en verhelpen fouten. Installeer ze "
                        "spoedig — in het panel onder <strong>WordPress Toolkit</strong>.",
    .wp_vuln_subject = "{{panel_name}} — Kwetsbaarheid gevonden op {{domain}}",
    .wp_vuln = "Voor uw WordPress-installatie op <strong>{{domain}}</strong> zijn "
               "<strong>{{vuln_count}}</strong> bekende kwetsbaarheid/kwetsbaarheden (CVE) "
               "gevonden.",
    .wp_vuln_advice = "Wij raden dringend aan de betrokken componenten bij te werken. De details "
                      "en de precieze CVE's vindt u in het panel onder "
                      "<strong>WordPress Toolkit</strong>.",
};

// Turkish endings change with the sound of the word before them, and a placeholder's value is
// unknown here. The endings therefore go on a fixed word behind it, as in "{{expires_at}}
// tarihinde" or "{{email}} hesabı". The percent sign stands in front of the number, so 83 reads
// "%83"; this works only while {{usage_percent}} is a bare number. Nouns stay singular after a
// number, so no double form is needed.
constexpr Phrases kTr{
    .lang = "tr",
    .hello = "Merhaba",
    .signoff = "Saygılarımızla,<br>{{panel_name}} Ekibi",
    .welcome = {"Hoş geldiniz, {{customer_name}}!",
                "Hosting hizmetiniz kuruldu. Erişim bilgileriniz şunlardır:", "Alan adı",
                "Panel girişi", "Panel şifresi", "FTP kullanıcısı", "FTP şifresi",
                "Lütfen ilk girişinizden sonra şifrenizi değiştirin.",
                "Saygılarımızla,<br>Hosting Ekibiniz"},
    .welcome_subject = "Hoş geldiniz — Hosting erişim bilgileriniz",
    .expiring_subject = "{{panel_name}} — Aboneliğinizin süresi yakında doluyor",
    .expiring = "<strong>{{subscription_name}}</strong> ({{domain}}) aboneliğinizin süresi "
                "<strong>{{expires_at}}</strong> tarihinde doluyor.",
    .expiring_ask = "Web siteleriniz ve posta kutularınız kesintisiz erişilebilir kalsın diye "
                    "lütfen aboneliğinizi zamanında yenileyin.",
    .expired_subject = "{{panel_name}} — Aboneliğinizin süresi doldu",
    .expired = "<strong>{{subscription_name}}</strong> ({{domain}}) aboneliğinizin süresi doldu.",
    .expired_ask = "Hosting hizmetinizi geri yükleyebilmemiz için lütfen bizimle iletişime geçin.",
    .suspended_subject = "{{panel_name}} — Aboneliğiniz askıya alındı",
    .suspended = "<strong>{{subscription_name}}</strong> ({{domain}}) aboneliğiniz askıya alındı.",
    .suspended_ask =
        "Askıya alma durumunu çözmek için lütfen destek ekibimizle iletişime geçin.",
    .ssl_expiring_subject = "{{panel_name}} — SSL sertifikasının süresi yakında doluyor",
    .ssl_expiring = "<strong>{{domain}}</strong> için SSL sertifikasının süresi "
                    "<strong>{{expires_at}}</strong> tarihinde doluyor.",
    .ssl_expiring_ask = "Sertifikayı otomatik olarak yenilemeye çalışacağız. Bu başarılı olmazsa "
                        "lütfen destek ekibimizle iletişime geçin.",
    .ssl_renewed_subject = "{{panel_name}} — SSL sertifikası yenilendi",
    .ssl_renewed_heading = "SSL sertifikası yenilendi",
    .ssl_renewed = "<strong>{{domain}}</strong> için SSL sertifikası yenilendi.",
    .backup_subject = "{{panel_name}} — Yedekleme başarısız",
    .backup_heading = "Yedekleme hatası",
    .backup = "<strong>{{subscription_name}}</strong> aboneliğinin yedeklemesi başarısız oldu.",
    .backup_error = "<strong>Hata:</strong> {{error}}",
    .backup_ask = "Lütfen yedekleme yapılandırmasını kontrol edin.",
    .changed_subject = "{{panel_name}} — Şifre değiştirildi",
    .changed = "Hesabınızın şifresi az önce değiştirildi.",
    .changed_ask = "Bunu siz yapmadıysanız lütfen hemen destek ekibimizle iletişime geçin.",
    .reset_subject = "{{panel_name}} — Şifrenizi sıfırlayın",
    .reset = "Hesabınız için şifre sıfırlama talep edildi.",
    .reset_button = "Şifreyi sıfırla",
    .reset_open = "Ya da bu bağlantıyı açın: {{reset_link}}",
    .reset_valid = "Bağlantı <strong>bir saat</strong> geçerlidir.",
    .reset_ignore = "Bu talebi siz yapmadıysanız bu e-postayı yok sayabilirsiniz; şifreniz "
                    "değişmeden kalır.",
    .disk_warning_subject = "{{panel_name}} — Disk alanı uyarısı",
    .disk_usage = "<strong>{{subscription_name}}</strong> aboneliğinizin depolama alanı "
                  "<strong>%{{usage_percent}}</strong> oranında dolu.",
    .disk_warning_ask = "Lütfen artık ihtiyacınız olmayan dosyaları silin.",
    .disk_critical_subject = "{{panel_name}} — Disk alanı kritik",
    .disk_critical_ask = "Sınıra neredeyse ulaşıldı. Lütfen hemen harekete geçin ve artık "
                         "ihtiyacınız olmayan dosyaları silin.",
    .new_ip_subject = "{{panel_name}} — Yeni IP adresinden giriş",
    .new_ip = "Hesabınıza yeni <strong>{{ip_address}}</strong> IP adresinden giriş yapıldığını "
              "tespit ettik.",
    .new_ip_ask = "Bu siz değilseniz lütfen şifrenizi hemen değiştirin.",
    .failed_subject = "{{panel_name}} — Birden fazla başarısız giriş denemesi",
    .failed_heading = "Güvenlik uyarısı",
    .failed = "<strong>{{email}}</strong> hesabı için birden fazla başarısız giriş denemesi "
              "oldu.",
    .failed_ip = "IP adresi: <strong>{{ip_address}}</strong>",
    .server_disk_subject = "{{panel_name}} — Sunucu disk alanı az",
    .server_disk_heading = "Sunucu uyarısı",
    .server_disk = "Sunucunun diski <strong>%{{usage_percent}}</strong> oranında dolu.",
    .server_disk_ask = "Lütfen sunucuyu kontrol edin ve yer açın.",
    .down_subject = "{{panel_name}} — Hizmet çalışmıyor: {{service_name}}",
    .down_heading = "Hizmet kesintisi",
    .down = "<strong>{{service_name}}</strong> hizmetine erişilemiyor.",
    .down_ask = "Lütfen sunucuyu kontrol edin ve hizmeti yeniden başlatın.",
    .wp_update_subject = "{{panel_name}} — {{domain}} için güncellemeler mevcut",
    .wp_update = "<strong>{{domain}}</strong> üzerindeki WordPress kurulumunuz için "
                 "<strong>{{update_count}}</strong> güncelleme hazır:",
    .wp_update_advice = "Güncellemeler güvenlik açıklarını kapatır ve hataları giderir. Lütfen "
                        "bunları kısa süre içinde yükleyin — panelde "
                        "<strong>WordPress Toolkit</strong> altında.",
    .wp_vuln_subject = "{{panel_name}} — {{domain}} üzerinde güvenlik açığı bulundu",
    .wp_vuln = "<strong>{{domain}}</strong> üzerindeki WordPress kurulumunuzda "
               "<strong>{{vuln_count}}</strong> bilinen güvenlik açığı (CVE) tespit edildi.",
    .wp_vuln_advice = "Etkilenen bileşenleri güncellemenizi önemle tavsiye ederiz. Ayrıntıları ve "
                      "ilgili CVE'leri panelde <strong>WordPress Toolkit</strong> altında "
                      "bulabilirsiniz.",
};

// Polish nouns change their form with the number in front of them, and the count is not known
// here. The counts are therefore set apart, in brackets after "aktualizacje" or behind a colon,
// and the sentence holds for 1, 3 or 12 alike. The customer is addressed informally, with "Twój"
// and its forms capitalised as is usual in letters.
constexpr Phrases kPl{
    .lang = "pl",
    .hello = "Dzień dobry",
    .signoff = "Z poważaniem,<br>Zespół {{panel_name}}",
    .welcome = {"Witamy, {{customer_name}}!",
                "Twój hosting został skonfigurowany. Oto Twoje dane dostępowe:", "Domena",
                "Login do panelu", "Hasło do panelu", "Użytkownik FTP", "Hasło FTP",
                "Zmień hasło po pierwszym logowaniu.", "Z poważaniem,<br>Twój zespół hostingu"},
    .welcome_subject = "Witamy — Twoje dane dostępowe do hostingu",
    .expiring_subject = "{{panel_name}} — Twoja subskrypcja wkrótce wygaśnie",
    .expiring = "Twoja subskrypcja <strong>{{subscription_name}}</strong> ({{domain}}) wygasa "
                "<strong>{{expires_at}}</strong>.",
    .expiring_ask = "Odnów ją na czas, aby Twoje strony internetowe i skrzynki pocztowe działały "
                    "bez przerwy.",
    .expired_subject = "{{panel_name}} — Twoja subskrypcja wygasła",
    .expired = "Twoja subskrypcja <strong>{{subscription_name}}</strong> ({{domain}}) wygasła.",
    .expired_ask = "Skontaktuj się z nami, abyśmy mogli przywrócić Twój hosting.",
    .suspended_subject = "{{panel_name}} — Twoja subskrypcja została zawieszona",
    .suspended = "Twoja subskrypcja <strong>{{subscription_name}}</strong> ({{domain}}) została "
                 "zawieszona.",
    .suspended_ask = "Skontaktuj się z naszym działem wsparcia, aby wyjaśnić zawieszenie.",
    .ssl_expiring_subject = "{{panel_name}} — Certyfikat SSL wkrótce wygaśnie",
    .ssl_expiring = "Certyfikat SSL dla <strong>{{domain}}</strong> wygasa "
                    "<strong>{{expires_at}}</strong>.",
    .ssl_expiring_ask = "Spróbujemy odnowić go automatycznie. Jeśli się to nie uda, skontaktuj "
                        "się z naszym działem wsparcia.",
    .ssl_renewed_subject = "{{panel_name}} — Certyfikat SSL odnowiony",
    .ssl_renewed_heading = "Certyfikat SSL odnowiony",
    .ssl_renewed = "Certyfikat SSL dla <strong>{{domain}}</strong> został odnowiony.",
    .backup_subject = "{{panel_name}} — Kopia zapasowa nie powiodła się",
    .backup_heading = "Błąd kopii zapasowej",
    .backup = "Kopia zapasowa subskrypcji <strong>{{subscription_name}}</strong> nie powiodła "
              "się.",
    .backup_error = "<strong>Błąd:</strong> {{error}}",
    .backup_ask = "Sprawdź konfigurację kopii zapasowych.",
    .changed_subject = "{{panel_name}} — Hasło zostało zmienione",
    .changed = "Hasło do Twojego konta zostało właśnie zmienione.",
    .changed_ask = "Jeśli to nie Ty, natychmiast skontaktuj się z naszym działem wsparcia.",
    .reset_subject = "{{panel_name}} — Zresetuj hasło",
    .reset = "Dla Twojego konta zażądano zresetowania hasła.",
    .reset_button = "Zresetuj hasło",
    .reset_open = "Lub otwórz ten link: {{reset_link}}",
    .reset_valid = "Link jest ważny przez <strong>godzinę</strong>.",
    .reset_ignore = "Jeśli to nie Ty wysłałeś to żądanie, możesz zignorować tę wiadomość; Twoje "
                    "hasło pozostanie bez zmian.",
    .disk_warning_subject = "{{panel_name}} — Ostrzeżenie o miejscu na dysku",
    .disk_usage = "Przestrzeń dyskowa Twojej subskrypcji <strong>{{subscription_name}}</strong> "
                  "jest zajęta w <strong>{{usage_percent}}%</strong>.",
    .disk_warning_ask = "Usuń pliki, których już nie potrzebujesz.",
    .disk_critical_subject = "{{panel_name}} — Krytycznie mało miejsca na dysku",
    .disk_critical_ask = "Limit zostanie wkrótce osiągnięty. Działaj natychmiast i usuń pliki, "
                         "których już nie potrzebujesz.",
    .new_ip_subject = "{{panel_name}} — Logowanie z nowego adresu IP",
    .new_ip = "Zauważyliśmy logowanie na Twoje konto z nowego adresu IP "
              "<strong>{{ip_address}}</strong>.",
    .new_ip_ask = "Jeśli to nie Ty, natychmiast zmień hasło.",
    .failed_subject = "{{panel_name}} — Wiele nieudanych prób logowania",
    .failed_heading = "Ostrzeżenie bezpieczeństwa",
    .failed = "Odnotowano kilka nieudanych prób logowania na konto "
              "<strong>{{email}}</strong>.",
    .failed_ip = "Adres IP: <strong>{{ip_address}}</strong>",
    .server_disk_subject = "{{panel_name}} — Mało miejsca na dysku serwera",
    .server_disk_heading = "Ostrzeżenie serwera",
    .server_disk = "Dysk serwera jest zajęty w <strong>{{usage_percent}}%</strong>.",
    .server_disk_ask = "Sprawdź serwer i zwolnij miejsce.",
    .down_subject = "{{panel_name}} — Usługa nie działa: {{service_name}}",
    .down_heading = "Awaria usługi",
    .down = "Usługa <strong>{{service_name}}</strong> jest nieosiągalna.",
    .down_ask = "Sprawdź serwer i uruchom usługę ponownie.",
    .wp_update_subject = "{{panel_name}} — Dostępne aktualizacje dla {{domain}}",
    .wp_update = "Dla Twojej instalacji WordPress na <strong>{{domain}}</strong> dostępne są "
                 "aktualizacje (<strong>{{update_count}}</strong>):",
    .wp_update_advice = "Aktualizacje usuwają luki bezpieczeństwa i błędy. Zainstaluj je wkrótce "
                        "— w panelu w sekcji <strong>WordPress Toolkit</strong>.",
    .wp_vuln_subject = "{{panel_name}} — Wykryto lukę na {{domain}}",
    .wp_vuln = "W Twojej instalacji WordPress na <strong>{{domain}}</strong> wykryto znane luki "
               "bezpieczeństwa (CVE): <strong>{{vuln_count}}</strong>.",
    .wp_vuln_advice = "Zdecydowanie zalecamy aktualizację komponentów, których to dotyczy. "
                      "Szczegóły i dokładne numery CVE znajdziesz w panelu w sekcji "
                      "<strong>WordPress Toolkit</strong>.",
};

// Addresses the customer informally ("il tuo", "contattaci"), unlike the Spanish and French texts.
// "vulnerabilità" has the same form in singular and plural, so only the updates need the double
// form "aggiornamento/i".
constexpr Phrases kIt{
    .lang = "it",
    .hello = "Salve",
    .signoff = "Cordiali saluti,<br>Il team di {{panel_name}}",
    .welcome = {"Benvenuto, {{customer_name}}!",
                "Il tuo hosting è stato configurato. Ecco i tuoi dati di accesso:", "Dominio",
                "Accesso al pannello", "Password del pannello", "Utente FTP", "Password FTP",
                "Ti preghiamo di cambiare la password dopo il primo accesso.",
                "Cordiali saluti,<br>Il tuo team di hosting"},
    .welcome_subject = "Benvenuto — I tuoi dati di accesso all'hosting",
    .expiring_subject = "{{panel_name}} — Il tuo abbonamento sta per scadere",
    .expiring = "Il tuo abbonamento <strong>{{subscription_name}}</strong> ({{domain}}) scade il "
                "<strong>{{expires_at}}</strong>.",
    .expiring_ask = "Rinnovalo in tempo, così i tuoi siti web e le tue caselle di posta restano "
                    "raggiungibili senza interruzioni.",
    .expired_subject = "{{panel_name}} — Il tuo abbonamento è scaduto",
    .expired = "Il tuo abbonamento <strong>{{subscription_name}}</strong> ({{domain}}) è scaduto.",
    .expired_ask = "Contattaci, così potremo ripristinare il tuo hosting.",
    .suspended_subject = "{{panel_name}} — Il tuo abbonamento è stato sospeso",
    .suspended = "Il tuo abbonamento <strong>{{subscription_name}}</strong> ({{domain}}) è stato "
                 "sospeso.",
    .suspended_ask = "Contatta il nostro supporto per risolvere la sospensione.",
    .ssl_expiring_subject = "{{panel_name}} — Il certificato SSL sta per scadere",
    .ssl_expiring = "Il certificato SSL per <strong>{{domain}}</strong> scade il "
                    "<strong>{{expires_at}}</strong>.",
    .ssl_expiring_ask = "Proveremo a rinnovarlo automaticamente. Se non dovesse riuscire, "
                        "contatta il nostro supporto.",
    .ssl_renewed_subject = "{{panel_name}} — Certificato SSL rinnovato",
    .ssl_renewed_heading = "Certificato SSL rinnovato",
    .ssl_renewed = "Il certificato SSL per <strong>{{domain}}</strong> è stato rinnovato.",
    .backup_subject = "{{panel_name}} — Backup non riuscito",
    .backup_heading = "Errore di backup",
    .backup = "Il backup dell'abbonamento <strong>{{subscription_name}}</strong> non è riuscito.",
    .backup_error = "<strong>Errore:</strong> {{error}}",
    .backup_ask = "Controlla la configurazione dei backup.",
    .changed_subject = "{{panel_name}} — Password modificata",
    .changed = "La password del tuo account è appena stata modificata.",
    .changed_ask = "Se non sei stato tu, contatta immediatamente il nostro supporto.",
    .reset_subject = "{{panel_name}} — Reimposta la tua password",
    .reset = "È stata richiesta la reimpostazione della password per il tuo account.",
    .reset_button = "Reimposta password",
    .reset_open = "Oppure apri questo link: {{reset_link}}",
    .reset_valid = "Il link è valido per <strong>un'ora</strong>.",
    .reset_ignore = "Se non l'hai richiesta, puoi ignorare questa e-mail; la tua password resta "
                    "invariata.",
    .disk_warning_subject = "{{panel_name}} — Avviso spazio su disco",
    .disk_usage = "Lo spazio di archiviazione del tuo abbonamento "
                  "<strong>{{subscription_name}}</strong> è occupato al "
                  "<strong>{{usage_percent}}%</strong>.",
    .disk_warning_ask = "Elimina i file che non ti servono più.",
    .disk_critical_subject = "{{panel_name}} — Spazio su disco critico",
    .disk_critical_ask = "Il limite sta per essere raggiunto. Intervieni subito ed elimina i file "
                         "che non ti servono più.",
    .new_ip_subject = "{{panel_name}} — Accesso da un nuovo indirizzo IP",
    .new_ip = "Abbiamo rilevato un accesso al tuo account dal nuovo indirizzo IP "
              "<strong>{{ip_address}}</strong>.",
    .new_ip_ask = "Se non sei stato tu, cambia immediatamente la password.",
    .failed_subject = "{{panel_name}} — Diversi tentativi di accesso non riusciti",
    .failed_heading = "Avviso di sicurezza",
    .failed = "Ci sono stati diversi tentativi di accesso non riusciti per l'account "
              "<strong>{{email}}</strong>.",
    .failed_ip = "Indirizzo IP: <strong>{{ip_address}}</strong>",
    .server_disk_subject = "{{panel_name}} — Poco spazio su disco sul server",
    .server_disk_heading = "Avviso server",
    .server_disk = "Il disco del server è occupato al <strong>{{usage_percent}}%</strong>.",
    .server_disk_ask = "Controlla il server e libera spazio.",
    .down_subject = "{{panel_name}} — Servizio non disponibile: {{service_name}}",
    .down_heading = "Interruzione del servizio",
    .down = "Il servizio <strong>{{service_name}}</strong> non è raggiungibile.",
    .down_ask = "Controlla il server e riavvia il servizio.",
    .wp_update_subject = "{{panel_name}} — Aggiornamenti disponibili per {{domain}}",
    .wp_update = "Per la tua installazione WordPress su <strong>{{domain}}</strong> sono "
                 "disponibili <strong>{{update_count}}</strong> aggiornamento/i:",
    .wp_update_advice = "Gli aggiornamenti chiudono falle di sicurezza e correggono errori. "
                        "Installali al più presto — nel pannello alla voce "
                        "<strong>WordPress Toolkit</strong>.",
    .wp_vuln_subject = "{{panel_name}} — Vulnerabilità rilevata su {{domain}}",
    .wp_vuln = "Per la tua installazione WordPress su <strong>{{domain}}</strong> sono state "
               "rilevate <strong>{{vuln_count}}</strong> vulnerabilità note (CVE).",
    .wp_vuln_advice = "Ti consigliamo vivamente di aggiornare i componenti interessati. I "
                      "dettagli e le CVE esatte si trovano nel pannello alla voce "
                      "<strong>WordPress Toolkit</strong>.",
};

// The order decides the order of the languages in InternationalEmailTemplates(). A new language
// needs its table and a pointer here; no other code names the single tables.
constexpr const Phrases* kFurtherLanguages[] = {&kFr, &kEs, &kNl, &kTr, &kPl, &kIt};

// One event in one language. The language itself is not stored, because the caller still has the
// Phrases it passed in and takes the code from there.
struct IntlEntry {
  std::string_view key;
  // Points into the constexpr phrase tables and so stays valid after intl_entries() has returned.
  std::string_view subject;
  // Owned, as it is put together for this call; the caller moves it into the finished template.
  std::string body;
};

// The fifteen events of each further language, then the two WordPress
// events, in the order of the international list.
std::vector<IntlEntry> intl_entries(const Phrases& l, bool wordpress) {
  // Captures l by reference, which is fine as mail is used only before this function returns. The
  // default name matches that of to_customer(), so password_reset alone passes "" here as well.
  auto mail = [&](std::initializer_list<std::string> parts,
                  std::string_view name = "{{customer_name}}") {
    // The empty first argument is the logo. The sign-off of the language is passed on whole, panel
    // name included.
    return greeting_mail("", l.hello, parts, name, l.signoff);
  };
  // Captures nothing, since a notice has neither greeting nor sign-off and gets all its words as
  // arguments.
  auto note = [](std::string_view heading, std::initializer_list<std::string> parts) {
    return notice_mail("", heading, parts);
  };
  // The lists hold std::string, and a string_view does not convert to that on its own. Plain
  // literals such as "{{update_summary}}" do, so they need no s().
  const auto s = [](std::string_view v) { return std::string(v); };
  // The two groups never come together: true gives only the WordPress pair, false only the other
  // fifteen. A caller that wants all 17 events of a language has to ask twice.
  if (wordpress)
    return {{"wp_update_available", l.wp_update_subject,
             mail({s(l.wp_update), "{{update_summary}}", s(l.wp_update_advice)})},
            {"wp_vulnerability_found", l.wp_vuln_subject,
             mail({s(l.wp_vuln), s(l.wp_vuln_advice)})}};
  // The choice between mail and note must match entries(), so that an event has the same shape in
  // every language: ssl_renewed, backup_failed, failed_logins, server_disk_warning and
  // service_down are notices, the rest are letters. The order of this list is the order within
  // each language in the result.
  return {
      {"subscription_created", l.welcome_subject, welcome("", l.welcome)},
      {"subscription_expiring", l.expiring_subject, mail({s(l.expiring), s(l.expiring_ask)})},
      {"subscription_expired", l.expired_subject, mail({s(l.expired), s(l.expired_ask)})},
      {"subscription_suspended", l.suspended_subject,
       mail({s(l.suspended), s(l.suspended_ask)})},
      {"ssl_expiring", l.ssl_expiring_subject, mail({s(l.ssl_expiring), s(l.ssl_expiring_ask)})},
      {"ssl_renewed", l.ssl_renewed_subject, note(l.ssl_renewed_heading, {s(l.ssl_renewed)})},
      {"backup_failed", l.backup_subject,
       note(l.backup_heading, {s(l.backup), s(l.backup_error), s(l.backup_ask)})},
      {"password_changed", l.changed_subject, mail({s(l.changed), s(l.changed_ask)})},
      {"password_reset", l.reset_subject,
       mail({s(l.reset), button("{{reset_link}}", l.reset_button), s(l.reset_open),
             s(l.reset_valid), s(l.reset_ignore)},
            "")},
      {"disk_quota_warning", l.disk_warning_subject,
       mail({s(l.disk_usage), s(l.disk_warning_ask)})},
      {"disk_quota_critical", l.disk_critical_subject,
       mail({s(l.disk_usage), s(l.disk_critical_ask)})},
      {"login_new_ip", l.new_ip_subject, mail({s(l.new_ip), s(l.new_ip_ask)})},
      {"failed_logins", l.failed_subject, note(l.failed_heading, {s(l.failed), s(l.failed_ip)})},
      {"server_disk_warning", l.server_disk_subject,
       note(l.server_disk_heading, {s(l.server_disk), s(l.server_disk_ask)})},
      {"service_down", l.down_subject, note(l.down_heading, {s(l.down), s(l.down_ask)})},
  };
}

}  // namespace

// The span refers to the constant table itself, so nothing is copied and it stays valid for the
// whole run of the program.
std::span<const BuiltInEvent> BuiltInEvents() { return kEvents; }

// Takes the severity from the event's row and does not read anything into the key: "backup_failed"
// gives "critical", "server_cpu_warning" gives "info". The returned view points to constant data
// and may be kept.
std::string_view EventSeverity(std::string_view event_key) {
  // A plain search from the top is enough for 28 rows. If a key stood in the table twice, the
  // first row would win.
  for (const auto& e : kEvents)
    if (e.key == event_key) return e.severity;
  // An unknown or empty key ends up here, and so does password_reset. The caller cannot tell this
  // from an event listed as "info".
  return "info";
}

// The German and English templates, two for each entry and next to each other: entry n gives
// German at 2n and English at 2n + 1. password_reset is entry 9, counted from 0, and so lands at
// 18 and 19.
std::vector<models::EmailTemplate> DefaultEmailTemplates() {
  std::vector<models::EmailTemplate> out;
  // The temporary vector lives until the loop ends. The reference is not const, so the bodies can
  // be moved out instead of copied.
  for (auto& e : entries()) {
    // Key and subject are copied into strings because the entry holds only views of them. The key
    // is needed again for the English template below, while each body is used once and can be
    // moved.
    out.push_back({.event_key = std::string(e.key),
                   .language = "de",
                   .subject = std::string(e.de_subject),
                   .body_html = std::move(e.de_body),
                   .active = true});
    // Must take the en_ members for both subject and body; the German body has already been moved
    // out of the entry at this point.
    out.push_back({.event_key = std::string(e.key),
                   .language = "en",
                   .subject = std::string(e.en_subject),
                   .body_html = std::move(e.en_body),
                   .active = true});
  }
  return out;
}

// Returns 102 templates: fifteen events in six languages make 90, and the two WordPress events add
// 12. It covers 17 of the 29 keys of the German and English list, so a further language has no
// template here for the others, uptime_down among them.
std::vector<models::EmailTemplate> InternationalEmailTemplates() {
  std::vector<models::EmailTemplate> out;
  // Appends the events of one language to out, either the fifteen or the WordPress pair. With only
  // set, just that key is kept; left empty, the whole group is added.
  auto add = [&out](const Phrases& l, bool wordpress, std::string_view only = {}) {
    // The entries are built afresh on each call, so moving their bodies below takes nothing from a
    // later call for the same language.
    for (auto& e : intl_entries(l, wordpress)) {
      // The test for an empty filter comes first; without it no key would match and nothing would
      // be added.
      if (!only.empty() && e.key != only) continue;
      // Each template starts out active. The language code comes from the phrase table, as the
      // entry does not carry it.
      out.push_back({.event_key = std::string(e.key),
                     .language = std::string(l.lang),
                     .subject = std::string(e.subject),
                     .body_html = std::move(e.body),
                     .active = true});
    }
  };
  // Grouped by language: all fifteen events in French, then all in Spanish and so on, which fills
  // positions 0 to 89.
  for (const Phrases* l : kFurtherLanguages) add(*l, false);
  // Grouped the other way round, by event and then by language: positions 90 to 95 are the update
  // mails and 96 to 101 the vulnerability mails. To get this order each language is built once per
  // key and the entry that does not match is dropped. Swapping the loops would give the same
  // templates in another order.
  for (std::string_view key : {"wp_update_available", "wp_vulnerability_found"})
    for (const Phrases* l : kFurtherLanguages) add(*l, true, key);
  return out;
}

}  // namespace zorvik::services
