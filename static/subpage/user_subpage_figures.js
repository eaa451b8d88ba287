// The figures of the user's subscription page in the page's language: counts, amounts of data,
// dates in the panel's calendar and times in the server's zone. On the Persian page every figure
// has Persian digits, the Persian decimal separator and its unit in words; English keeps Latin
// digits and the short units.
(function () {
  "use strict";

  const PERSIAN_DIGITS = "۰۱۲۳۴۵۶۷۸۹";
  const PERSIAN_DECIMAL = "٫";
  const UNITS = {
    en: ["B", "KB", "MB", "GB", "TB"],
    fa: ["بایت", "کیلوبایت", "مگابایت", "گیگابایت", "ترابایت"],
  };

  // Digits in the language: Persian ones for "fa".
  function digits(text, lang) {
    const shown = String(text);
    return lang === "fa" ? shown.replace(/\d/g, (d) => PERSIAN_DIGITS[d]) : shown;
  }

  // A number as the language writes it: its digits and its decimal separator.
  function number(value, lang) {
    const shown = String(value);
    return lang === "fa" ? digits(shown, lang).replace(".", PERSIAN_DECIMAL) : shown;
  }

  // An amount of data: bytes as they are, anything larger with two decimals, and its unit.
  function bytes(amount, lang) {
    const units = UNITS[lang] || UNITS.en;
    let value = Number(amount) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${number(unit === 0 ? value : value.toFixed(2), lang)} ${units[unit]}`;
  }

  // An amount of data in the unit a limit is set in ("MB" exactly, else "GB"), so that the
  // amount used reads as its limit does; "< 0.01" for a little that the decimals would show as
  // nothing.
  function bytesIn(amount, unit, lang) {
    const units = UNITS[lang] || UNITS.en;
    const mb = unit === "MB";
    const value = (Number(amount) || 0) / (mb ? 1024 ** 2 : 1024 ** 3);
    const shown = value > 0 && value.toFixed(2) === "0.00" ? `< ${number("0.01", lang)}` : number(value.toFixed(2), lang);
    return `${shown} ${units[mb ? 2 : 3]}`;
  }

  // A stored date ("YYYY-MM-DD", maybe with a time after it) in the panel's calendar: Jalali
  // ("1405/11/10") where the panel keeps its dates so, as the admin's list shows them; the day
  // as stored, with no change of time zone.
  function date(text, lang, calendar) {
    const found = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(text || "").trim());
    if (!found) return String(text || "");
    if (calendar !== "jalali") return digits(found.slice(1).join("-"), lang);
    const day = new Date(Date.UTC(Number(found[1]), Number(found[2]) - 1, Number(found[3])));
    const parts = Object.fromEntries(new Intl.DateTimeFormat("en-u-ca-persian-nu-latn", {
      timeZone: "UTC", year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(day).map((part) => [part.type, part.value]));
    return digits(`${parts.year}/${parts.month}/${parts.day}`, lang);
  }

  // The server's time zone as the language names it.
  function zoneName(lang) {
    const zone = window.DomKit.SERVER_ZONE;
    if (lang !== "fa") return zone;
    const part = new Intl.DateTimeFormat("fa-IR", { timeZone: zone, timeZoneName: "long" })
      .formatToParts(new Date()).find((p) => p.type === "timeZoneName");
    return part ? part.value : zone;
  }

  // A time the server sends, in its own zone: the date in the panel's calendar, the time, and
  // the zone's name.
  function time(value, lang, calendar) {
    const shown = window.DomKit.serverTime(value);
    const found = /^(\d{4}-\d{2}-\d{2}) (.*)$/.exec(shown);
    if (!found) return shown;
    return `${date(found[1], lang, calendar)} ${digits(found[2], lang)} ${zoneName(lang)}`;
  }

  window.SubpageFigures = { digits, number, bytes, bytesIn, date, time };
})();
