// The router page's traffic section.
