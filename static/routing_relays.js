// The router page's relays section.
