#include "http/error.hpp"

#include <utility>

namespace tarvo::http {

HttpError::HttpError(int status, std::string description)
    : std::runtime_error(std::to_string(status) + " " + std::string(reason_phrase(status))),
      status_(status),
      description_(description.empty() ? std::string(default_description(status))
                                       : std::move(description)) {}

void abort(int status, std::string description) {
  throw HttpError(status, std::move(description));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown Error";
  }
}

std::string_view default_description(int status) {
  switch (status) {
    case 400:
      return "The browser (or proxy) sent a request that this server could not understand.";
    case 401:
      return "The server could not verify that you are authorized to access the URL requested. "
             "You either supplied the wrong credentials (e.g. a bad password), or your browser "
             "doesn't understand how to supply the credentials required.";
    case 403:
      return "You don't have the permission to access the requested resource. It is either "
             "read-protected or not readable by the server.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually "
             "please check your spelling and try again.";
    case 405:
      return "The method is not allowed for the requested URL.";
    case 408:
      return "The server closed the network connection because the browser didn't finish the "
             "request within the specified time.";
    case 413:
      return "The data value transmitted exceeds the capacity limit.";
    case 415:
      return "The server does not support the media type transmitted in the request.";
    case 416:
      return "The server cannot provide the requested range.";
    case 429:
      return "This user has exceeded an allotted request count. Try again later.";
    case 500:
      return "The server encountered an internal error and was unable to complete your "
             "request. Either the server is overloaded or there is an error in the "
             "application.";
    case 501:
      return "The server does not support the action requested by the browser.";
    case 503:
      return "The server is temporarily unable to service your request due to maintenance "
             "downtime or capacity problems. Please try again later.";
    default:
      return "";
  }
}

}  // namespace tarvo::http
