// The router page's outbounds section.
