/*
 * Supplies the built-in notification events and default mails for them in German and English.
 * Small helpers wrap text in HTML, to_customer and notice set the pieces into one of two layouts,
 * and entries() holds the finished subjects and bodies, from which DefaultEmailTemplates makes one
 * template per language. The {{...}} placeholders stay unfilled here, so whoever sends a mail has
 * to supply the values that its subject and body name. The event table and the entries are tied by
 * their keys alone.
 */
#include "services/templates.h"

#include <initializer_list>
#include <string>

namespace zorvik::services {

namespace {

// The first field is the key that EventSeverity compares, the last the severity it returns.
// Severity is set row by row and does not follow from the name: server_disk_warning is "warning",
// server_cpu_warning is "info". The keys here all have a mail in entries(), which also holds
// password_reset, a key without a row. A new event has to be added in both places with the same
// spelling, since nothing compares the two lists.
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
// button uses this unless it is given a colour; the wp_vulnerability_found mail passes kRed.
constexpr std::string_view kGreen = "#00D4AA";
constexpr std::string_view kRed = "#EF4444";

// b, p and mono put their text between tags without escaping it. That lets them nest, and it means
// that an ampersand or angle bracket meant as text has to come in as an HTML entity.
std::string b(std::string_view s) { return "<strong>" + std::string(s) + "</strong>"; }
std::string p(std::string_view s) { return "<p>" + std::string(s) + "</p>"; }
std::string mono(std::string_view s) {
  return "<span style=\"font-family:monospace\">" + std::string(s) + "</span>";
}

// The link comes in a p element of its own, and paragraphs relies on that exact opening tag to
// leave it alone; with an attribute on the tag the button would be wrapped a second time. The
// style is inline because many mail clients ignore style sheets.
std::string button(std::string_view href, std::string_view label, std::string_view color = kGreen) {
  return "<p><a href=\"" + std::string(href) +
         "\" style=\"display:inline-block;padding:10px 20px;background:" + std::string(color) +
         ";color:#ffffff;text-decoration:none;border-radius:6px;font-weight:600\">" +
         std::string(label) + "</a></p>";
}

// The fixed words of to_customer in one language. The paragraphs are not translated, so a caller
// has to pair kDe with German parts and kEn with English ones.
struct Voice {
  std::string_view hello;    // "Hallo"
  std::string_view regards;  // "Mit freundlichen Grüßen,"
  std::string_view your;     // "Ihr"
};
constexpr Voice kDe{"Hallo", "Mit freundlichen Grüßen,", "Ihr"};
constexpr Voice kEn{"Hello", "Best regards,", "Your"};

std::string paragraphs(std::initializer_list<std::string> parts) {
  std::string out;
  // A part that already opens with a p tag, such as a button, is taken over as it is, since p
  // elements must not be nested in HTML. Anything else is wrapped, including a part that starts
  // with b(...), whose opening tag is a different one.
  for (const auto& s : parts) out += s.starts_with("<p>") ? s : p(s);
  return out;
}

// A mail to a customer: greeting by name (none when name is empty), the
// paragraphs, the signature of the panel's team.
std::string to_customer(const Voice& v, std::initializer_list<std::string> parts,
                        std::string_view name = "{{customer_name}}") {
  // With the default name the German heading reads "Hallo {{customer_name}},". With an empty name
  // the space is left out too, and it reads "Hallo,".
  std::string greeting(v.hello);
  if (!name.empty()) greeting += " " + std::string(name);
  greeting += ",";
  return std::string(kLogo) + "<h2>" + greeting + "</h2>" + paragraphs(parts) +
         p(std::string(v.regards) + "<br>" + std::string(v.your) + " {{panel_name}} Team");
}

// A notice to administrators: a topic heading, no greeting or signature.
std::string notice(std::string_view heading, std::initializer_list<std::string> parts) {
  return std::string(kLogo) + "<h2>" + std::string(heading) + "</h2>" + paragraphs(parts);
}

std::string access_row(std::string_view label, std::string_view value) {
  return "<tr><td style=\"padding:6px 12px;background:#F8FAFC;font-weight:bold\">" +
         std::string(label) + "</td><td style=\"padding:6px 12px\">" + std::string(value) +
         "</td></tr>";
}

// Put together by hand and not through to_customer, because paragraphs would wrap the table in a p
// element, which may not contain one. Logo, greeting and signature are therefore repeated here,
// and a change to the layout of to_customer has to be made here as well. The signature is fixed
// text without {{panel_name}}.
std::string welcome(bool de) {
  const std::string table =
      "<table style=\"border-collapse:collapse\">" + access_row("Domain", "{{domain}}") +
      access_row(de ? "Panel-Login" : "Panel login", "{{email}}") +
      access_row(de ? "Panel-Passwort" : "Panel password", mono("{{password}}")) +
      access_row(de ? "FTP-Benutzer" : "FTP user", mono("{{ftp_user}}")) +
      access_row(de ? "FTP-Passwort" : "FTP password", mono("{{ftp_password}}")) + "</table>";
  if (de)
    return std::string(kLogo) + "<h2>Willkommen, {{customer_name}}!</h2>" +
           p("Ihr Hosting wurde eingerichtet. Hier sind Ihre Zugangsdaten:") + table +
           p("Bitte ändern Sie Ihr Passwort nach der ersten Anmeldung.") +
           p("Mit freundlichen Grüßen,<br>Ihr Hosting-Team");
  return std::string(kLogo) + "<h2>Welcome, {{customer_name}}!</h2>" +
         p("Your hosting has been set up. Here are your access details:") + table +
         p("Please change your password after your first login.") +
         p("Best regards,<br>Your Hosting Team");
}

// One event in both languages. The subjects are views and must point to text that outlives the
// entry, as string literals do; the bodies are put together at run time and are therefore owned.
struct Entry {
  std::string_view key;
  std::string_view de_subject;
  std::string_view en_subject;
  std::string de_body;
  std::string en_body;
};

// Builds the list anew at each call, so the caller may take the bodies out of it. The order here
// becomes the order of the templates in DefaultEmailTemplates.
std::vector<Entry> entries() {
  std::vector<Entry> e;
  e.push_back({"subscription_created", "Willkommen — Ihre Hosting-Zugangsdaten",
               "Welcome — Your Hosting Credentials", welcome(true), welcome(false)});
  // Commas inside the braces separate paragraphs, while neighbouring literals without a comma
  // become one string. This body has two paragraphs per language. A comma lost between two
  // literals would merge their paragraphs without an error, and a literal that continues on the
  // next line needs its own space at the seam.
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
    // state has to bring the verb and the full stop: sub_de("ist abgelaufen.") gives the name in
    // bold, the domain in brackets and then "ist abgelaufen."
    return "Ihr Abonnement " + b("{{subscription_name}}") + " ({{domain}}) " + std::string(state);
  };
  auto sub_en = [](std::string_view state) {
    return "Your subscription " + b("{{subscription_name}}") + " ({{domain}}) " +
           std::string(state);
  };
  // This mail and the next need {{subscription_name}} and {{domain}} from the shared sentence, and
  // also {{customer_name}}, which does not show here because to_customer adds it.
  e.push_back({"subscription_expired", "{{panel_name}} — Ihr Abonnement ist abgelaufen",
               "{{panel_name}} — Your Subscription Has Expired",
               to_customer(kDe, {sub_de("ist abgelaufen."),
                                 "Bitte nehmen Sie Kontakt mit uns auf, damit wir Ihr Hosting "
                                 "wiederherstellen können."}),
               to_customer(kEn, {sub_en("has expired."),
                                 "Please get in touch with us so that we can restore your "
                                 "hosting."})});
  e.push_back({"subscription_suspended", "{{panel_name}} — Ihr Abonnement wurde gesperrt",
               "{{panel_name}} — Your Subscription Has Been Suspended",
               to_customer(kDe, {sub_de("wurde gesperrt."),
                                 "Bitte wenden Sie sich an unseren Support, um die Sperre zu "
                                 "klären."}),
               to_customer(kEn, {sub_en("has been suspended."),
                                 "Please contact our support to resolve the suspension."})});
  // Both languages use the same {{expires_at}}, so the date format is settled by whoever fills it
  // and not by the template.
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
  // Laid out as a notice, so there is no {{customer_name}} to supply. The bold label and the error
  // text share a paragraph because the + makes them one list entry.
  e.push_back(
      {"backup_failed", "{{panel_name}} — Backup fehlgeschlagen", "{{panel_name}} — Backup Failed",
       notice("Backup-Fehler",
              {"Das Backup des Abonnements " + b("{{subscription_name}}") + " ist fehlgeschlagen.",
               b("Fehler:") + " {{error}}", "Bitte prüfen Sie die Backup-Konfiguration."}),
       notice("Backup error",
              {"The backup of the subscription " + b("{{subscription_name}}") + " failed.",
               b("Error:") + " {{error}}", "Please check the backup configuration."})});
  // uptime_down and uptime_up share {{monitor_name}}, {{target}} and {{changed_at}}; this one also
  // needs {{error}}, the other {{response_ms}}. {{monitor_name}} stands in the subject too, where
  // markup in the value would show as text.
  e.push_back(
      {"uptime_down", "{{panel_name}} — {{monitor_name}} ist DOWN",
       "{{panel_name}} — {{monitor_name}} is DOWN",
       notice("Website nicht erreichbar",
              {"Der Monitor " + b("{{monitor_name}}") + " ({{target}}) meldet einen Ausfall.",
               b("Fehler:") + " {{error}}", b("Seit:") + " {{changed_at}}"}),
       notice("Website unreachable",
              {"The monitor " + b("{{monitor_name}}") + " ({{target}}) reports an outage.",
               b("Error:") + " {{error}}", b("Since:") + " {{changed_at}}"})});
  // The unit is part of the text, so {{response_ms}} has to be a bare number: "120 ms" would read
  // "120 ms ms".
  e.push_back(
      {"uptime_up", "{{panel_name}} — {{monitor_name}} ist wieder ERREICHBAR",
       "{{panel_name}} — {{monitor_name}} is back UP",
       notice("Website wieder erreichbar",
              {"Der Monitor " + b("{{monitor_name}}") + " ({{target}}) ist wieder online.",
               b("Antwortzeit:") + " {{response_ms}} ms", b("Seit:") + " {{changed_at}}"}),
       notice("Website reachable again",
              {"The monitor " + b("{{monitor_name}}") + " ({{target}}) is online again.",
               b("Response time:") + " {{response_ms}} ms", b("Since:") + " {{changed_at}}"})});
  e.push_back({"password_changed", "{{panel_name}} — Passwort geändert",
               "{{panel_name}} — Password Changed",
               to_customer(kDe, {"Das Passwort Ihres Kontos wurde soeben geändert.",
                                 "Falls Sie das nicht selbst waren, wenden Sie sich bitte "
                                 "umgehend an unseren Support."}),
               to_customer(kEn, {"The password of your account has just been changed.",
                                 "If this was not you, please contact our support "
                                 "immediately."})});
  // The empty name passed last to to_customer leaves {{customer_name}} out of the greeting, so
  // this mail does not need it. The link is given as a button and again as text, for readers whose
  // mail program does not show the button. The one hour is fixed text and does not follow a change
  // of the link's real lifetime, so the two have to be changed together. EventSeverity answers
  // "info" for this key, as it has no row in kEvents.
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
  // The percent sign is part of the text, so {{usage_percent}} has to come without one: 91 gives
  // "91%", while "91%" would give "91%%".
  e.push_back(
      {"disk_quota_warning", "{{panel_name}} — Speicherplatz-Warnung",
       "{{panel_name}} — Disk Space Warning",
       to_customer(kDe, {"Der Speicherplatz Ihres Abonnements " + b("{{subscription_name}}") +
                             " ist zu " + b("{{usage_percent}}%") + " belegt.",
                         "Bitte entfernen Sie Dateien, die Sie nicht mehr benötigen."}),
       to_customer(kEn, {"The storage of your subscription " + b("{{subscription_name}}") + " is " +
                             b("{{usage_percent}}%") + " used.",
                         "Please remove files you no longer need."})});
  // The first paragraph is the same as in disk_quota_warning, and a change to it belongs in both.
  // The level at which either mail is due is not stated in the text.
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
  e.push_back({"ssl_renewed", "{{panel_name}} — SSL-Zertifikat erneuert",
               "{{panel_name}} — SSL Certificate Renewed",
               notice("SSL-Zertifikat erneuert",
                      {"Das SSL-Zertifikat für " + b("{{domain}}") + " wurde erneuert."}),
               notice("SSL certificate renewed",
                      {"The SSL certificate for " + b("{{domain}}") + " has been renewed."})});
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
  // Needs {{email}} and {{ip_address}}. The number of attempts is not a value here; the text just
  // says that there were several.
  e.push_back(
      {"failed_logins", "{{panel_name}} — Mehrere fehlgeschlagene Anmeldeversuche",
       "{{panel_name}} — Multiple Failed Login Attempts",
       notice("Sicherheitswarnung", {"Für das Konto " + b("{{email}}") +
                                         " gab es mehrere fehlgeschlagene Anmeldeversuche.",
                                     "IP-Adresse: " + b("{{ip_address}}")}),
       notice("Security warning",
              {"There were several failed login attempts for the account " + b("{{email}}") + ".",
               "IP address: " + b("{{ip_address}}")})});
  // Kept out of the loop below because its sentence is built differently and has no
  // {{server_name}}, which the CPU and RAM mails need in both subject and body.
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
    // The Load objects are gone after the loop, but the entries keep views of the key and
    // subjects. These must therefore point to literals and not to text built at run time.
    std::string_view key, resource, de_subject, en_subject;
  };
  for (const Load& l :
       {Load{"server_cpu_warning", "CPU", "{{panel_name}} — CPU-Auslastung hoch: {{server_name}}",
             "{{panel_name}} — High CPU Usage: {{server_name}}"},
        Load{"server_ram_warning", "RAM", "{{panel_name}} — RAM-Auslastung hoch: {{server_name}}",
             "{{panel_name}} — High RAM Usage: {{server_name}}"}}) {
    // A literal and a string_view cannot be joined with +, so the resource is copied to a
    // std::string first. "CPU" then gives "Die CPU-Auslastung auf" and "The CPU usage on". The
    // subjects come whole from the row, so a new resource has to be named there as well.
    const std::string r(l.resource);
    e.push_back({l.key, l.de_subject, l.en_subject,
                 notice("Server-Warnung", {"Die " + r + "-Auslastung auf " + b("{{server_name}}") +
                                               " liegt bei " + b("{{usage_percent}}%") + ".",
                                           "Bitte prüfen Sie den Server und seine Prozesse."}),
                 notice("Server warning", {"The " + r + " usage on " + b("{{server_name}}") +
                                               " is " + b("{{usage_percent}}%") + ".",
                                           "Please check the server and its processes."})});
  }
  e.push_back(
      {"service_down", "{{panel_name}} — Dienst ausgefallen: {{service_name}}",
       "{{panel_name}} — Service Down: {{service_name}}",
       notice("Dienstausfall", {"Der Dienst " + b("{{service_name}}") + " ist nicht erreichbar.",
                                "Bitte prüfen Sie den Server und starten Sie den Dienst "
                                "neu."}),
       notice("Service outage", {"The service " + b("{{service_name}}") + " is unreachable.",
                                 "Please check the server and restart the service."})});
  // Needs {{service_name}} for the subject but {{unit}} for the body, plus {{server_name}} and
  // {{description}}. The description is a list entry of its own, so the p tags are set around it
  // before its value is known, and the value should be inline text without block elements.
  // {{unit}} is also part of the command the reader is told to run, so it has to be a name that
  // systemctl knows.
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
  // The finding itself arrives in {{message}}. German and English use the same placeholder, so the
  // language of that text is settled by whoever fills it. The same holds for the SBOM, container,
  // deliverability and site issue mails below.
  e.push_back(
      {"cve_found", "{{panel_name}} — Neue offene CVEs gefunden",
       "{{panel_name}} — New open CVEs found",
       notice("Neue Sicherheitslücken", {"{{message}}",
                                         "Die Details stehen im Sicherheitscenter des Panels. "
                                         "Bitte aktualisieren Sie die betroffenen Pakete."}),
       notice("New vulnerabilities", {"{{message}}",
                                      "The details are in the panel's security centre. Please "
                                      "update the affected packages."})});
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
  // The reader is told to change the image and not to update packages, since changes made inside a
  // container are lost when it is created again from its image.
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
  // What got worse, and for which domain, has to be said in {{message}}, since apart from the
  // panel's name and logo no other value is used.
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
  // {{update_summary}} ends up in a single paragraph, so a list of updates has to be given as
  // inline text. The button passes through paragraphs unchanged because it brings its own p tags.
  e.push_back(
      {"wp_update_available", "{{panel_name}} — Updates für {{domain}} verfügbar",
       "{{panel_name}} — Updates available for {{domain}}",
       to_customer(kDe, {"Für die WordPress-Installation auf " + b("{{domain}}") + " sind " +
                             b("{{update_count}}") + " Updates verfügbar.",
                         "{{update_summary}}",
                         "Updates schließen Sicherheitslücken. Bitte installieren Sie sie im "
                         "WordPress-Toolkit.",
                         button("{{panel_url}}", "Zum Panel")}),
       to_customer(kEn, {"There are " + b("{{update_count}}") +
                             " updates available for the WordPress installation on " +
                             b("{{domain}}") + ".",
                         "{{update_summary}}",
                         "Updates close security holes. Please install them in the WordPress "
                         "toolkit.",
                         button("{{panel_url}}", "Open the panel")})});
  // The English sentence may start with b(...) and the German one with a literal, because one side
  // of the first + is a std::string either way; two plain literals joined with + would not
  // compile.
  e.push_back(
      {"wp_vulnerability_found", "{{panel_name}} — Sicherheitslücke auf {{domain}} gefunden",
       "{{panel_name}} — Vulnerability found on {{domain}}",
       to_customer(kDe, {"Für die WordPress-Installation auf " + b("{{domain}}") + " wurden " +
                             b("{{vuln_count}}") + " bekannte Sicherheitslücken (CVE) gefunden.",
                         "Wir empfehlen dringend, die betroffenen Komponenten sofort zu "
                         "aktualisieren.",
                         button("{{panel_url}}", "Jetzt aktualisieren", kRed)}),
       to_customer(kEn, {b("{{vuln_count}}") +
                             " known vulnerabilities (CVE) were found for the WordPress "
                             "installation on " +
                             b("{{domain}}") + ".",
                         "We urgently recommend updating the affected components now.",
                         button("{{panel_url}}", "Update now", kRed)})});
  // {{throttle_kind}} is shown unchanged in both languages, so its value should be a term that
  // needs no translation.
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
  // {{domain}} stands in the subject alone. If {{message}} does not name the site, the body does
  // not either.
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
  // The hour is fixed text while {{sent_count}} and {{threshold}} are values, so both have to be
  // counted per hour for the sentence to hold. The last paragraph promises that the sending block
  // ends after a password reset; a change of that behaviour needs a change of this text in both
  // languages.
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

}  // namespace

// The span refers to the constant table itself: nothing is copied, and it stays valid for the
// whole run of the program.
std::span<const BuiltInEvent> BuiltInEvents() { return kEvents; }

// Walks the table until a key matches: "ssl_expiring" gives "warning". A key without a row, such
// as password_reset or a misspelt one, gives "info", so a caller cannot tell an unknown event from
// one listed with that severity.
std::string_view EventSeverity(std::string_view event_key) {
  for (const auto& e : kEvents)
    if (e.key == event_key) return e.severity;
  return "info";
}

std::vector<models::EmailTemplate> DefaultEmailTemplates() {
  std::vector<models::EmailTemplate> out;
  // The temporary list lives until the loop ends. The reference is not const so that the bodies
  // can be moved out; the subjects are views and have to be copied into strings.
  for (auto& e : entries()) {
    // An entry gives two templates next to each other, German first, so the 29 entries, CPU and
    // RAM included, make 58. Key and language together tell them apart. The named fields must stay
    // in the order in which the struct declares them.
    out.push_back({.event_key = std::string(e.key),
                   .language = "de",
                   .subject = std::string(e.de_subject),
                   .body_html = std::move(e.de_body),
                   .active = true});
    out.push_back({.event_key = std::string(e.key),
                   .language = "en",
                   .subject = std::string(e.en_subject),
                   .body_html = std::move(e.en_body),
                   .active = true});
  }
  return out;
}

}  // namespace zorvik::services
