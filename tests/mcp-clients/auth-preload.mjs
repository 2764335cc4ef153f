// Loaded with `node --import` into the conformance suite, which has no way to
// send credentials: every HTTP request it makes to the agent under test (from
// fetch and from undici alike, both of which use undici's global dispatcher)
// gets the bearer token, unless the request names its own Authorization.
// Requests to any other origin are left alone.
import { Agent, setGlobalDispatcher } from 'undici';

const origin = process.env.QV_CONFORMANCE_ORIGIN;
const token = process.env.QV_CONFORMANCE_TOKEN;
if (!origin || !token) throw new Error('auth-preload: QV_CONFORMANCE_ORIGIN and QV_CONFORMANCE_TOKEN required');
const value = `Bearer ${token}`;

function withAuth(headers) {
  if (headers == null) return { authorization: value };
  if (Array.isArray(headers)) {
    // A flat [name, value, ...] list or a list of [name, value] pairs.
    const pairs = Array.isArray(headers[0])
      ? headers
      : headers.flatMap((h, i) => (i % 2 === 0 ? [[h, headers[i + 1]]] : []));
    if (pairs.some(([k]) => String(k).toLowerCase() === 'authorization')) return headers;
    return Array.isArray(headers[0]) ? [...headers, ['authorization', value]] : [...headers, 'authorization', value];
  }
  if (typeof headers[Symbol.iterator] === 'function') return withAuth([...headers]);
  if (Object.keys(headers).some((k) => k.toLowerCase() === 'authorization')) return headers;
  return { ...headers, authorization: value };
}

const sameOrigin = (o) => new URL(String(o)).origin === new URL(origin).origin;

setGlobalDispatcher(new Agent().compose((dispatch) => (opts, handler) =>
  dispatch(sameOrigin(opts.origin) ? { ...opts, headers: withAuth(opts.headers) } : opts, handler)));
