/*
 * Serves a fixed list of release notes from a string literal, so an entry changes by editing this
 * source and rebuilding. The text stays a raw view until a request comes in; GetWhatsNew then
 * parses it anew and hands the resulting JSON value to the context. The parsing function takes its
 * text as a parameter and touches no shared state, so it works the same on other input. A text
 * that fails to parse turns into an empty list, not an error, and so a typing mistake in the
 * literal shows up as missing notes.
 */
#include "handlers/servers/whats_new.h"

#include <boost/json.hpp>

#include "http/context.h"

namespace zorvik::handlers {

namespace {

// The raw literal with the delimiter json lets quotes stand without escapes; the text must not
// contain the closing sequence of that delimiter. It has to stay strict JSON: a comma after the
// last entry or a missing brace makes the whole document fail, not just the entry concerned. The
// umlauts stand as plain characters, and Boost.JSON rejects invalid UTF-8 by default, so the
// source must stay in UTF-8. The key security is left out where it does not apply: 2.8.29 has it
// as true, 2.8.30 has no such key. Each entry carries both languages, and no language is picked
// here.
constexpr std::string_view kReleaseNotes = R"json({
  "items": [
    {
      "version": "2.8.30",
      "date": "2026-11-24",
      "de": {
        "title": "Neue Übersicht der Website-Diagnose",
        "desc": "Die Diagnose fasst jetzt alle Websites eines Kunden auf einer Seite zusammen und zeigt, welche Probleme sich mit einem Klick beheben lassen."
      },
      "en": {
        "title": "New site diagnosis overview",
        "desc": "The diagnosis now sums up all sites of a customer on one page and shows which problems can be fixed with a single click."
      }
    },
    {
      "version": "2.8.29",
      "date": "2026-11-10",
      "security": true,
      "de": {
        "title": "Strengere Prüfung von Anmeldeversuchen",
        "desc": "Fehlgeschlagene Anmeldungen werden pro Adresse gezählt und nach zu vielen Versuchen vorübergehend gesperrt. Administratoren erhalten dazu eine Benachrichtigung."
      },
      "en": {
        "title": "Stricter checks of login attempts",
        "desc": "Failed logins are counted per address and locked out for a while after too many attempts. Administrators receive a notification about it."
      }
    },
    {
      "version": "2.8.28",
      "date": "2026-10-27",
      "de": {
        "title": "Verschlüsselte Backups mit eigenem Schlüssel",
        "desc": "Für jeden Backup-Zeitplan lässt sich ein eigener Schlüssel hinterlegen. Ohne diesen Schlüssel können die Sicherungen nicht gelesen werden."
      },
      "en": {
        "title": "Encrypted backups with your own key",
        "desc": "Every backup schedule can now hold a key of its own. Without that key the backups cannot be read."
      }
    },
    {
      "version": "2.8.27",
      "date": "2026-10-13",
      "de": {
        "title": "DMARC-Berichte im Panel",
        "desc": "Eingehende DMARC-Berichte werden gesammelt und pro Domain angezeigt, damit Sie sehen, wer in Ihrem Namen E-Mails versendet."
      },
      "en": {
        "title": "DMARC reports in the panel",
        "desc": "Incoming DMARC reports are collected and shown per domain, so you can see who sends mail in your name."
      }
    },
    {
      "version": "2.8.26",
      "date": "2026-09-29",
      "security": true,
      "de": {
        "title": "Schutz vor Schadcode in WordPress-Plugins",
        "desc": "Installierte Plugins werden regelmäßig mit bekannten Schwachstellen abgeglichen. Betroffene Installationen werden im Sicherheitscenter markiert."
      },
      "en": {
        "title": "Protection against vulnerable WordPress plugins",
        "desc": "Installed plugins are checked against known vulnerabilities on a regular schedule. Affected installations are flagged in the security centre."
      }
    },
    {
      "version": "2.8.25",
      "date": "2026-09-15",
      "de": {
        "title": "Staging-Kopien für Websites",
        "desc": "Legen Sie mit einem Klick eine Testkopie Ihrer Website an und übertragen Sie geprüfte Änderungen anschließend auf die Live-Seite."
      },
      "en": {
        "title": "Staging copies for sites",
        "desc": "Create a test copy of your site with one click and push checked changes to the live site afterwards."
      }
    },
    {
      "version": "2.8.24",
      "date": "2026-09-01",
      "de": {
        "title": "Uptime-Überwachung",
        "desc": "Websites und Hostnamen können jetzt minütlich geprüft werden. Ausfälle erscheinen im Verlauf und lösen auf Wunsch eine E-Mail aus."
      },
      "en": {
        "title": "Uptime monitoring",
        "desc": "Sites and host names can now be checked every minute. Outages appear in the history and can send an e-mail if you wish."
      }
    },
    {
      "version": "2.8.23",
      "date": "2026-08-18",
      "de": {
        "title": "Schnellerer Dateimanager",
        "desc": "Große Ordner öffnen sich deutlich schneller, und mehrere Dateien lassen sich in einem Schritt kopieren, verschieben oder löschen."
      },
      "en": {
        "title": "Faster file manager",
        "desc": "Large folders open much faster, and several files can be copied, moved or deleted in one step."
      }
    },
    {
      "version": "2.8.22",
      "date": "2026-08-04",
      "security": true,
      "de": {
        "title": "API-Schlüssel und Sitzungen verwalten",
        "desc": "Unter Ihrem Profil sehen Sie alle aktiven Sitzungen und API-Schlüssel und können einzelne davon sofort widerrufen."
      },
      "en": {
        "title": "Manage API keys and sessions",
        "desc": "Your profile lists all active sessions and API keys, and you can revoke any of them at once."
      }
    },
    {
      "version": "2.8.21",
      "date": "2026-07-21",
      "de": {
        "title": "DNSSEC für eigene Zonen",
        "desc": "DNS-Zonen lassen sich jetzt mit DNSSEC signieren. Das Panel zeigt die DS-Einträge an, die Sie bei Ihrer Registrierungsstelle hinterlegen."
      },
      "en": {
        "title": "DNSSEC for your zones",
        "desc": "DNS zones can now be signed with DNSSEC. The panel shows the DS records to enter at your registrar."
      }
    }
  ]
}
)json";

}  // namespace

// The view points at a string literal with static storage, so it stays valid for the whole run of
// the program and the caller has nothing to free.
std::string_view ReleaseNotesJSON() { return kReleaseNotes; }

boost::json::value ParseReleaseNotes(std::string_view text) {
  // With an error code passed in, malformed text is reported through ec and does not throw, so a
  // bad text cannot end the request with an exception.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // The fallback keeps the outer shape, so a client that loops over items finds an empty array.
  // The input {"items": [1,]} takes this path, because the comma before the bracket is not valid
  // JSON.
  if (ec) return boost::json::object{{"items", boost::json::array{}}};
  // Valid JSON of another shape passes unchanged: the text [1] comes back as an array without
  // items, since nothing here looks at the structure.
  return v;
}

void GetWhatsNew(http::Context& c) { c.ok(ParseReleaseNotes(kReleaseNotes)); }

}  // namespace zorvik::handlers
