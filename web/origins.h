#pragma once

#include <QString>
#include <QStringList>

// Page origins ("https://shop.example") as the service compares them. Plain functions; any
// thread.

// The origin in the one form two equal origins share: scheme and host in lower case, the
// scheme's default port dropped (80 for http, 443 for https), no trailing slash. Empty when the
// text is no origin: a path, query, fragment or user part, no host, a port out of range, or the
// "null" a browser sends for a page without an origin of its own.
QString normaliseOrigin(const QString &text);

// Which web pages may drive the pad. A connection without an Origin header comes from a program
// on this machine, not from a browser, and is served whatever the policy.
struct OriginPolicy
{
    enum Kind {
        ThisMachine, // no list set anywhere: pages of this machine only (isThisMachineOrigin)
        Listed,      // exactly the origins listed; none when every entry was invalid
        Every,       // "*": every page, as chosen by whoever wrote it
    };
    Kind kind = ThisMachine;
    QStringList origins; // Listed: normalised, without repeats
    QStringList invalid; // the entries that were no origin, as written; never allowed anything
    bool operator==(const OriginPolicy &o) const
    {
        return kind == o.kind && origins == o.origins && invalid == o.invalid;
    }
    bool operator!=(const OriginPolicy &o) const { return !(*this == o); }
};

// The policy for a list as written (entries already split): no entry at all is ThisMachine;
// "*" alone is Every; otherwise Listed with the entries that are origins. A "*" beside other
// entries is taken for a mistake and is invalid, like any entry that is not an origin: a typo
// never widens what is allowed, and a list of mistakes only allows no page at all.
OriginPolicy originPolicyFromEntries(const QStringList &entries);

// http or https, host 127.0.0.1, localhost or [::1], any port.
bool isThisMachineOrigin(const QString &origin);

// Whether a page from origin (the Origin header as sent; empty when there is none) may connect.
bool isOriginAllowed(const OriginPolicy &policy, const QString &origin);

// What the policy lets in, for the log and --check: "https://a.example, https://b.example",
// "pages of this machine only (...)", "every page (*)" or "no web page ...".
QString originPolicyText(const OriginPolicy &policy);
