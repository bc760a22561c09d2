// The client's Node entry: everything the browser entry has, with requests
// made through node:https (see node.js for why not Node's fetch).

import './node.js';

export * from './browser.js';
